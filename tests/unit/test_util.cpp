/*
 * Reads back what a StderrCapture has collected, flushing stdio first.
 */
#include "test_util.h"

namespace quill::test {

std::string StderrCapture::text() const {
  std::fflush(stderr);
  return read_file(dir_.path() / "stderr");
}

}  // namespace quill::test
