#include "files/file_set.hpp"

namespace velmora {

void FileSet::insert(std::string path) { paths_.insert(std::move(path)); }

void FileSet::insert_all(const std::set<std::string>& paths) { paths_.insert(paths.begin(), paths.end()); }

bool FileSet::contains(const std::string& path) const { return paths_.count(path) != 0; }

std::set<std::string> FileSet::copy() const { return paths_; }

std::size_t FileSet::size() const { return paths_.size(); }

}  // namespace velmora
