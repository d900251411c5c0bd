#pragma once
// Which files a phone session may reach: those its conversation linked (previews, downloads) and those
// browsing has shown it (selection).
#include <cstddef>
#include <memory>
#include <set>
#include <string>

namespace velmora {

// A session's set of resolved absolute paths (allowed files, selectable files). Loop only: a worker
// step that needs to know gets its answer through the loop, never the set itself.
class FileSet {
 public:
  void insert(std::string path);
  void insert_all(const std::set<std::string>& paths);
  bool contains(const std::string& path) const;
  std::set<std::string> copy() const;
  std::size_t size() const;

 private:
  std::set<std::string> paths_;
};

// The file sets of one session. Shared, so that the caller of handle_phone may look into them.
struct SessionFiles {
  std::shared_ptr<FileSet> allowed = std::make_shared<FileSet>();
  std::shared_ptr<FileSet> selectable = std::make_shared<FileSet>();
};

}  // namespace velmora
