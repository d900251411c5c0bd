// The file methods of the router's local method table: previews, uploads, browsing and selection, APK
// downloads. Each handler keeps the session's file sets on the loop and hands the file work to the
// services of src/files on the worker pool.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "async/jobs.hpp"
#include "common/errors.hpp"
#include "files/downloads.hpp"
#include "files/file_preview.hpp"
#include "files/lan_transfer.hpp"
#include "files/uploads.hpp"
#include "router/router.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

void add_preview_method(LocalMethodTable& table) {
  LocalMethod read;
  // Resolving the link and reading the file are worker steps; whether the session links the file is
  // asked on the loop in between.
  read.handler = [](LocalCall& call) -> asio::awaitable<bj::value> {
    bj::value link = bj::string();
    if (call.params.is_object())
      if (const bj::value* p = call.params.get_object().if_contains("path")) link = *p;
    auto resolving = [link = std::move(link)] { return preview_path(link); };  // a local: see worker_work
    auto path = co_await worker_work(call.services->workers, std::move(resolving));
    if (auto* error = std::get_if<bj::object>(&path)) co_return std::move(*error);
    std::string resolved = std::get<std::string>(std::move(path));
    if (!call.files.allowed->contains(resolved)) co_return preview_error(PREVIEW_NOT_LINKED);
    auto job = [resolved = std::move(resolved), stop = call.ended] { return preview_of(resolved, stop); };
    co_return co_await worker_work(call.services->workers, std::move(job));
  };
  read.chunked = true;
  read.as_is = true;
  table.emplace("mobile/files/read", std::move(read));
}

void add_upload_methods(LocalMethodTable& table) {
  using Operation = asio::awaitable<bj::object> (Uploads::*)(bj::value);
  auto upload = [](Operation operation) {
    LocalMethod m;
    m.handler = [operation](LocalCall& call) -> asio::awaitable<bj::value> {
      if (!call.uploads) throw Failure(FailureKind::io, "No uploads in this session");
      std::shared_ptr<Uploads> uploads = call.uploads;
      bj::object result = co_await ((*uploads).*operation)(call.params);
      // A completed upload may be read by the phone.
      if (const bj::value* path = result.if_contains("path"); path && path->is_string() && !path->get_string().empty())
        call.files.allowed->insert(std::string(path->get_string()));
      co_return result;
    };
    m.handled = FILE_SYSTEM | REFUSAL | MISSING_MEMBER | WRONG_TYPE;
    m.failure_reply = LocalMethod::FailureReply::invalid_params;
    m.reply_failures_handled = true;
    return m;
  };
  table.emplace("mobile/files/uploadStart", upload(&Uploads::start));
  table.emplace("mobile/files/uploadChunk", upload(&Uploads::chunk));

  LocalMethod browse_method;
  browse_method.handler = [](LocalCall& call) -> asio::awaitable<bj::value> {
    struct Listing {
      bj::object result;
      std::set<std::string> shown;
    };
    auto job = [params = call.params, home = call.paths.home] {
      Listing listing{browse(params, home), {}};
      // What the phone may pick next: the listed files by their resolved paths.
      for (const auto& entry : listing.result["folders"].get_array()) {
        const bj::object& e = entry.get_object();
        if (e.at("directory").get_bool()) continue;
        std::error_code ec;
        fs::path resolved = fs::canonical(std::string(e.at("path").get_string()), ec);
        if (!ec) listing.shown.insert(resolved.string());
      }
      return listing;
    };
    Listing listing = co_await worker_work(call.services->workers, std::move(job));
    call.files.selectable->insert_all(listing.shown);
    co_return std::move(listing.result);
  };
  browse_method.chunked = true;
  browse_method.as_is = true;
  browse_method.handled = FILE_SYSTEM | REFUSAL | MISSING_MEMBER;
  browse_method.failure_reply = LocalMethod::FailureReply::status_result;
  browse_method.failure_chunked = true;
  browse_method.failure_as_is = true;
  table.emplace("mobile/files/browse", browse_method);

  LocalMethod select_method = browse_method;
  select_method.handler = [](LocalCall& call) -> asio::awaitable<bj::value> {
    auto job = [params = call.params] { return examine_selection(params); };
    Examined examined = co_await worker_work(call.services->workers, std::move(job));
    bj::object result = selection(examined, *call.files.selectable);
    call.files.allowed->insert(examined.path);
    co_return result;
  };
  table.emplace("mobile/files/select", std::move(select_method));
}

void add_download_methods(LocalMethodTable& table) {
  using Handler = std::function<asio::awaitable<bj::value>(LocalCall&)>;
  auto method = [](Handler handler) {
    LocalMethod m;
    m.handler = std::move(handler);
    m.handled = FILE_SYSTEM | REFUSAL | MISSING_MEMBER | WRONG_TYPE;
    m.failure_reply = LocalMethod::FailureReply::download_result;
    return m;
  };
  // The LAN server is made sure of first: its first start generates a key and writes the certificate
  // (on a worker).
  table.emplace("mobile/files/downloadStart", method([](LocalCall& call) -> asio::awaitable<bj::value> {
                  std::shared_ptr<Downloads> downloads = call.downloads;
                  if (LanTransfer* lan = downloads->lan()) co_await lan->start(call.paths);
                  std::shared_ptr<FileSet> allowed = call.files.allowed;
                  co_return co_await downloads->start(call.params, *allowed);
                }));
  table.emplace("mobile/files/downloadChunk", method([](LocalCall& call) -> asio::awaitable<bj::value> {
                  std::shared_ptr<Downloads> downloads = call.downloads;
                  co_return co_await downloads->chunk(call.params);
                }));
  table.emplace("mobile/files/downloadEnd", method([](LocalCall& call) -> asio::awaitable<bj::value> {
                  std::shared_ptr<Downloads> downloads = call.downloads;
                  co_return co_await downloads->end(call.params);
                }));
}

}  // namespace velmora
