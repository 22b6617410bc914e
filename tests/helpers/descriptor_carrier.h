// A descriptor handed from one process to another over a Unix socket, for
// the helpers whose seccomp listener is made in one process and served in
// another.
#ifndef KORVEN_TESTS_HELPERS_DESCRIPTOR_CARRIER_H
#define KORVEN_TESTS_HELPERS_DESCRIPTOR_CARRIER_H

#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

// Hands descriptor `fd` over the socket `carrier`. Returns false on a failure.
inline bool send_descriptor(int carrier, int fd) {
  char byte = 0;
  struct iovec data = {&byte, 1};
  char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(carrier, &message, 0) == 1;
}

// The descriptor that send_descriptor handed over, or -1.
inline int receive_descriptor(int carrier) {
  char byte;
  struct iovec data = {&byte, 1};
  char control[CMSG_SPACE(sizeof(int))];
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(carrier, &message, 0) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

#endif
