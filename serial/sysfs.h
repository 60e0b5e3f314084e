#pragma once
// Reading sysfs attributes of serial devices. The texts come from the adapters' own USB
// descriptors, so they are cleaned and kept short before anything shows or stores them.
// Pure reads; safe from any thread.

#include <cstddef>
#include <filesystem>
#include <string>

// The first line of the attribute, printable characters only, trailing blanks cut, at most
// `maxLength` bytes; "" when it cannot be read.
std::string ReadSysfsAttribute(const std::filesystem::path& path, std::size_t maxLength = 128);
