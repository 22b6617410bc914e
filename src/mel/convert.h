#ifndef KORVEN_MEL_CONVERT_H_
#define KORVEN_MEL_CONVERT_H_

#include "platform/platform.h"

// Outcome of one conversion. Only `converted` means the MEL file is complete,
// closed and in place under its name.
enum convert_result {
  converted = 0,
  wav_not_opened = 1,     // "mel WAV cannot be open"; nothing on disk changed
  mel_not_created = 2,    // "mel MEL cannot be create"; an existing MEL is kept
  mel_write_failed = 3,   // "mel MEL cannot be written"; an existing MEL is kept
  wav_read_failed = 4,    // "mel WAV cannot be read"; an existing MEL is kept
  wav_no_data_chunk = 5,  // "mel WAV has no data chunk"; no MEL is written
  not_started = 6,        // the "Converting" line failed: nothing was opened
  mel_name_taken = 7,     // "mel MEL is another file's short name": Windows
                          // would take it for that file, which is kept
  mel_name_is_other = 8,  // "mel MEL is another file's name": the folder
                          // takes it for another file, kept; nothing opened
};

// What one conversion read and wrote.
struct converted_files {
  file_state wav;     // the WAV file as it was opened
  file_identity mel;  // the MEL file written, once converted
  bool whole;         // once converted: no byte of the WAV's data, and nothing
                      // but whole chunks after it, was left behind
  bool changed;       // once converted: the WAV file changed while it was read
  bool owner_matches;  // once converted: the MEL file belongs to the WAV's owner
  bool flush_failed;   // once converted: it replaced a file, and a flush that
                       // called for failed: it is not known to be durable
  bool keep_wav = false;  // asked by the caller: once converted, the WAV
                          // file is left open in `wav_file`, for the caller
                          // to close
  bool wav_kept = false;  // it was
  input_file wav_file;
};

// The two files of one conversion: their names in the folder, and as the
// lines show them (the folder as typed, then the name).
struct conversion_names {
  const char* wav;
  const char* mel;
  const char* wav_shown;
  const char* mel_shown;
  bool mel_is_other;  // the folder takes the MEL name for another file's
};

// Converts the WAV file into the MEL file, both in `folder`, and prints the
// conversion's lines. A failed conversion leaves no MEL file behind and
// replaces none.
convert_result convert_file(const folder_handle& folder, const conversion_names& names,
                            converted_files* files);

#endif  // KORVEN_MEL_CONVERT_H_
