// The system's error numbers the tests expect where the two systems differ.
#pragma once

namespace korvitane::netcheck::testing {

// What opening or reading a directory as a file fails with.
extern const int DIRECTORY_AS_FILE;
// What making a file fails with where a file stands in for a folder of its path.
extern const int FILE_AS_DIRECTORY;
// What making a file fails with in a folder that does not exist.
extern const int MISSING_FOLDER;

}  // namespace korvitane::netcheck::testing
