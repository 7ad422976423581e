// Builds tar.gz packages in memory from a list of entries, bad ones included ("..", absolute
// paths, links out of the folder), for the install tests. Test threads only.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace ot::test {

// Turns a list of entries into the bytes of a gzipped tar without touching the disk: each entry
// becomes one header, in list order, followed by data for plain files, and libarchive hands the
// compressed stream to a callback that appends to a string. Paths, modes and link targets are
// passed on as given, which is what lets a test describe a bad package.
struct PackageEntry {
  enum class Kind { File, Folder, Symlink, Hardlink };
  Kind kind = Kind::File;
  std::string path;
  std::string content;  // file bytes, or the link's target
  int mode = 0644;
};

inline std::string make_package(const std::vector<PackageEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
        // Runs once per block, so it must append; returning size says the whole block was taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case PackageEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header holds the size ahead of the bytes, so it is set before the header is
        // written: 5 for "hello".
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case PackageEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case PackageEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case PackageEntry::Kind::Hardlink:
        // A hard link is a regular entry without bytes. Its target is a path within the archive,
        // while a symlink's is relative to the link.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == PackageEntry::Kind::File)
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing pushes the last blocks through the callback, so out is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace ot::test
