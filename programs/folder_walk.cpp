#include "folder_walk.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

#include "colour_io.h"
#include "png_io.h"
#include "vexa_files.h"

namespace {

// -r: whether a file found in a folder is one this mode takes. Compression
// takes images (by their first bytes) not yet compressed; the other modes
// take .vxa and .vx files.
bool wanted_in_folder(const Settings& s, const std::string& path) {
  const Mode mode = s.mode;
  const bool compressed = ends_with(path, s.suffix) || ends_with(path, ".vx");
  if (mode != Mode::kCompress) return compressed;
  if (compressed) return false;
  uint8_t head[8] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return true;  // let the reader report why
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return has_png_signature(head, n) || has_netpbm_signature(head, n) || has_colour_netpbm_signature(head, n);
}

// Appends the files of a folder tree, in name order, to *files. Symbolic
// links, devices and the like found inside are skipped, folders among them.
void collect_folder(const Settings& s, const std::string& folder, std::vector<std::string>* files, bool* ok) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "vexa: %s: %s!\n", folder.c_str(), std::strerror(errno));
    *ok = false;
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string n = entry->d_name;
    if (n != "." && n != ".." && n.rfind(".vexa-tmp-", 0) != 0) names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& n : names) {
    const std::string path = prefix + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect_folder(s, path, files, ok);
    } else if (S_ISREG(st.st_mode) && wanted_in_folder(s, path)) {
      files->push_back(path);
    }
  }
}

}  // namespace

// The inputs, with -r's folders replaced by the files they hold.
std::vector<std::string> expand_inputs(const Settings& s, bool* ok) {
  if (!s.recursive) return s.files;
  std::vector<std::string> files;
  for (const std::string& name : s.files) {
    struct stat st;
    if (name != "-" && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      collect_folder(s, name, &files, ok);
    } else {
      files.push_back(name);
    }
  }
  return files;
}
