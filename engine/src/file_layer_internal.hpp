#pragma once

#include "file_layer.hpp"

#include <string>

namespace glix::files {

// What the two implementations reach inside the layer's objects.
struct FileAccess {
    static File make_file(NativeHandle handle) { return File(handle); }
    static NativeHandle& handle(File& file) { return file.handle_; }
    static NativeHandle& handle(Folder& folder) { return folder.handle_; }
    static NativeHandle handle(const Folder& folder) { return folder.handle_; }
    static std::string& path(Folder& folder) { return folder.path_; }
    static File& file(NewFile& file) { return file.file_; }
    static std::string& folder(NewFile& file) { return file.folder_; }
    static std::string& name(NewFile& file) { return file.name_; }
    static std::string& aside(NewFile& file) { return file.aside_; }
    static bool& named_on_disk(NewFile& file) { return file.named_on_disk_; }
};

namespace detail {

std::string random_letters(std::size_t count);

// The hidden names a pass gives files in a level's folder:
// ".NAME.glix-PID-" followed by six random letters.
std::string hidden_prefix(const std::string& target);

} // namespace detail

} // namespace glix::files
