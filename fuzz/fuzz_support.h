// Shared by the fuzz targets: a scratch directory for the files a reader is given, and a quiet
// standard output.
//
// Every target reads what libFuzzer hands it the way the program reads outside data: most
// write it to a file in the scratch directory and call the reader on that file, so the checks
// on the file itself (regular, of a sane size) run too. The scratch directory is made under
// $TMPDIR (scripts/fuzz.sh gives each target its own) and removed when the target ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The scratch directory, made on first use; ends without a slash.
const std::string& fuzz_scratch_dir();

// Writes the bytes to name in the scratch directory (replacing it) and returns the file's path.
std::string fuzz_write_file(const std::string& name, const uint8_t* data, size_t size);

// Standard output goes to /dev/null: the readers report on it at every input.
void fuzz_silence_stdout();

// Stops the fuzzer with a crash report: a property of the reader did not hold.
[[noreturn]] void fuzz_fail(const char* what);
