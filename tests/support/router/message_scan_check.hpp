#pragma once
// The differential check of scan_message against the walk over the parsed document that it replaces:
// the same refusal for text that is not JSON, else the same allowed files, the same local image
// decision and the same reply id.
#include <boost/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "router/file_links.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace velmora::test_support {

// How scan_message's findings for `text` differ from the walk's; empty when they agree.
inline std::string scan_difference(std::string_view text) {
  namespace bj = boost::json;
  bj::value parsed;
  std::string parse_error, scan_error;
  try {
    parsed = json::parse(text);
  } catch (const Failure& e) {
    parse_error = e.what();
  }
  MessageScan scan;
  try {
    scan = scan_message(text);
  } catch (const Failure& e) {
    if (e.kind() != FailureKind::parse) return "scan failed as " + std::string(to_string(e.kind()));
    scan_error = e.what();
  }
  if (parse_error != scan_error) return "parse: '" + parse_error + "', scan: '" + scan_error + "'";
  if (!parse_error.empty()) return {};

  std::set<std::string> walked, scanned;
  collect_links(parsed, walked);
  resolve_links(scan.links, scanned);
  std::string diff;
  if (walked != scanned) {
    diff += "allowed files differ:";
    for (const auto& p : walked) diff += (scanned.count(p) ? " " : " -") + p;
    for (const auto& p : scanned) diff += walked.count(p) ? "" : " +" + p;
    diff += ";";
  }
  if (contains_local_image(parsed) != scan.has_local_image) diff += " local image decision differs;";
  bool reply = parsed.is_object() && !parsed.get_object().contains("method");
  bj::value id;
  if (reply)
    if (const bj::value* v = parsed.get_object().if_contains("id"); v && (v->is_string() || v->is_int64() || v->is_uint64()))
      id = *v;
  if (reply != scan.is_reply || id != scan.id) diff += " reply or id differs;";
  return diff;
}

}  // namespace velmora::test_support
