#pragma once
// APK downloads of one phone session: a linked .apk is opened once, digested once and held open; the
// phone then asks for 256 KiB pieces by offset, each served only while the open file is provably
// unchanged, and ends the download. A start may also carry a LAN offer for the same open file.
//
// The table lives on the loop; each operation's file work (resolving the link, opening and digesting,
// reading a piece, closing) is a step on the worker pool on copies, owned where the table's close must
// wait for it. The router never runs two operations at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_set.hpp"
#include "common/shared_file.hpp"

namespace velmora {

class LanTransfer;

inline constexpr std::size_t PIECE_SIZE = 262144;
inline constexpr std::int64_t DOWNLOAD_SIZE_LIMIT = 536870912;  // inclusive
inline constexpr std::size_t DOWNLOAD_LIMIT = 4;                // open downloads per session

inline constexpr std::string_view DOWNLOAD_NOT_LINKED = "此文件没有出现在当前会话链接中，请重新打开所属会话";
inline constexpr std::string_view DOWNLOAD_NOT_APK = "此入口仅用于APK安装包";
inline constexpr std::string_view DOWNLOAD_TOO_MANY = "下载任务过多，请先结束已有下载";
inline constexpr std::string_view DOWNLOAD_BAD_SIZE = "安装包为空或超过512MB下载限制";
inline constexpr std::string_view DOWNLOAD_CHANGING = "文件正在变化，请稍后重试";
inline constexpr std::string_view DOWNLOAD_GONE = "下载已结束或连接已改变，请重新点击";
inline constexpr std::string_view DOWNLOAD_BAD_OFFSET = "下载偏移无效";
inline constexpr std::string_view DOWNLOAD_CHANGED = "文件已变化，请重新下载";
inline constexpr std::string_view DOWNLOAD_READ_INTERRUPTED = "文件读取中断";

class Downloads {
 public:
  // `lan` none: no LAN offers (the server is not part of this process).
  explicit Downloads(boost::asio::any_io_executor workers, LanTransfer* lan = nullptr);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // {"id", "name", "size", "sha256"} plus "lan" when an offer was made. `params` holds `path`, a file
  // link that must resolve to one of `allowed`.
  boost::asio::awaitable<boost::json::object> start(boost::json::value params, const FileSet& allowed);
  // {"offset", "data"}: up to PIECE_SIZE bytes at `offset` of download `id`, in standard base64.
  boost::asio::awaitable<boost::json::object> chunk(boost::json::value params);
  // {"complete": true}, whether or not `id` was open.
  boost::asio::awaitable<boost::json::object> end(boost::json::value params);
  // Withdraws every download's LAN tickets, closes every file, empties the table.
  boost::asio::awaitable<void> close();

  std::size_t open_count() const { return table_.size(); }
  LanTransfer* lan() const { return lan_; }

 private:
  struct Download {
    std::shared_ptr<SharedFile> file;
    Fingerprint print;  // taken when it was opened
    std::int64_t size = 0;
  };
  boost::asio::awaitable<void> close_files(std::vector<std::shared_ptr<SharedFile>> files);

  boost::asio::any_io_executor workers_;
  LanTransfer* lan_;
  std::map<std::string, Download> table_;
};

}  // namespace velmora
