#pragma once
// The running executable's stamp: its modification time and size, which change with every build.

#include <string>

namespace pellora::platform {

// "mmmmmmmm-ssssssss": the low 32 bits of the executable's mtime in seconds and of its size, each as
// 8 lowercase hex digits; "0-0" when /proc/self/exe cannot be examined.
std::string exe_stamp();

}  // namespace pellora::platform
