#pragma once
// What passes from the desktop app server to the phone, and which of the computer's files a conversation names:
// link resolution, link collection, inlining of local images, and chunking of large texts.
// All functions are free of session state; they work on what they are given and on the file system.
// Link resolution and collection may stat and read symbolic links; image inlining reads files and
// belongs on a worker thread. Chunking does no I/O.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/local_path.hpp"

namespace velmora {

// A text whose UTF-8 encoding is longer than this many bytes travels as chunk notifications.
inline constexpr std::size_t CHUNK_THRESHOLD = 700000;
// Characters (code points) of message text per chunk notification.
inline constexpr std::size_t CHUNK_CHARACTERS = 100000;
// Image files larger than this many bytes are not inlined.
inline constexpr std::uint64_t INLINE_IMAGE_LIMIT = 20971520;

// Adds to `paths` the resolved path of every local file that `value` mentions: Markdown link targets
// in any text, and the `path` (`savedPath` for "imageGeneration") of items of type "skill",
// "mention", "imageView", "localAudio", "localImage" and "imageGeneration". Links that resolution
// refuses are skipped. Never throws for any JSON value. The same as scan_message followed by
// resolve_links, on a parsed value.
void collect_links(const boost::json::value& value, std::set<std::string>& paths);

// What a desktop message names, found in its text without building a document.
struct MessageScan {
  // The link texts collect_links would resolve for the parsed message, unresolved, each distinct
  // text once.
  std::vector<std::string> links;
  // contains_local_image of the parsed message.
  bool has_local_image = false;
  // The message is an object without a "method" member (a reply), and `id` is its "id" when that is
  // a string or an integer (else null).
  bool is_reply = false;
  boost::json::value id;
};

// Scans one JSON text. Refuses exactly what json::parse refuses, with the same Failure (kind parse),
// and finds what the document walk would find in the parsed value, including where duplicate keys
// leave only the last member of a name. Does no I/O.
MessageScan scan_message(std::string_view text);

// The resolution step of link collection: adds to `paths` the resolved path of each of `links`,
// skipping those that resolution refuses. Blocking: may stat and read symbolic links.
void resolve_links(const std::vector<std::string>& links, std::set<std::string>& paths);

// True when `value` holds an object of `type` "localImage" anywhere, i.e. when image inlining would
// change it. A message without one can be forwarded as the text it arrived in.
bool contains_local_image(const boost::json::value& value);

// Replaces, in place, every object of `type` "localImage" in `value` by an "image" item with a data
// URL, or by an "imageError" item when the file is too large, of an unknown format, or cannot be read.
// Never throws for file problems. Blocking: reads files.
void inline_local_images(boost::json::value& value);

// The texts to send for one outgoing message: the text itself when its UTF-8 encoding has at most
// CHUNK_THRESHOLD bytes, else "mobile/messageChunk" notifications under one fresh random key, each
// carrying CHUNK_CHARACTERS characters (the last fewer) and never splitting a character. Joining
// their `data` in index order gives back `text`.
std::vector<std::string> mobile_messages(std::string text);

}  // namespace velmora
