/* What the machine can do for one conversion: the 24-byte MEL header, then
 * every byte of the WAV file from offset 44 on, spliced through a 1 MiB pipe
 * inside the kernel. No data size, no checks beyond the calls' results, no
 * temporary file: the benchmark's lower bound for korven.
 *
 *     limit WAV MEL
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static const unsigned char mel_header[24] = {0, 0, 0, 0, 0x22, 0x56, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 1,    0,    0, 0, 0, 0, 0, 0};

int main(int argc, char** argv) {
  enum { pipe_size = 1 << 20 };
  int in, out, p[2];
  if (argc != 3) {
    fprintf(stderr, "usage: limit WAV MEL\n");
    return 2;
  }
  in = open(argv[1], O_RDONLY);
  out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0 || lseek(in, 44, SEEK_SET) != 44 || pipe(p) != 0 ||
      fcntl(p[1], F_SETPIPE_SZ, pipe_size) < pipe_size ||
      write(out, mel_header, sizeof mel_header) != sizeof mel_header) {
    perror("limit");
    return 1;
  }
  for (;;) {
    ssize_t n = splice(in, NULL, p[1], NULL, pipe_size, SPLICE_F_MOVE);
    if (n < 0) {
      perror("limit: splice from the WAV file");
      return 1;
    }
    if (n == 0) break;
    while (n > 0) {
      ssize_t m = splice(p[0], NULL, out, NULL, (size_t)n, SPLICE_F_MOVE);
      if (m <= 0) {
        perror("limit: splice to the MEL file");
        return 1;
      }
      n -= m;
    }
  }
  if (close(out) != 0) {
    perror("limit: close");
    return 1;
  }
  return 0;
}
