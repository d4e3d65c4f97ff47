#pragma once
// Path comparisons for project folders and for "is this executable inside that folder". Linux paths
// keep their case and use "/" only: "Work", "work" and "Workshop" are three different folders, and
// ".../PELLORA/host" is not inside ".../pellora/host". Paths are compared as text (invalid UTF-8
// sequences replaced by U+FFFD); nothing touches the file system.

#include <filesystem>
#include <string>
#include <string_view>

namespace pellora::state {

// The path as text with invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// How folder_key writes the root.
enum class RootKey {
  empty,  // "/" (and "//"...) become "": a prefix every absolute path's key starts with before "/"
  slash,  // "/" stays "/": the key names the root as a folder of its own, apart from ""
};

// The folder key of a path given as text: the text without its trailing "/" characters, compared
// byte for byte (case kept, a backslash is an ordinary character). Only the root depends on
// `root`; an empty path stays empty either way.
std::string folder_key(std::string_view path, RootKey root);

// The comparison key of a folder: folder_key of its text (invalid sequences replaced) with the
// root "/" becoming the empty key, which every absolute path is under.
std::string path_key(const std::filesystem::path& path);

// Without `include_subfolders`: the two keys are equal. With it: equal, or the path's key is longer,
// begins with the folder's key and has "/" right after it.
bool path_is_under_key(const std::filesystem::path& folder, const std::filesystem::path& path,
                       bool include_subfolders);

// True when the path's text begins with the folder's text without its trailing "/" characters and
// with one "/" appended. A path equal to the folder is not inside it.
bool path_is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The last component of the path when it is valid text and not empty (trailing "/" and "."
// components aside), else "Home" (the root, "..", an empty path).
std::string folder_display_name(const std::filesystem::path& path);

}  // namespace pellora::state
