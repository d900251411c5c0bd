/*
 * Hands the console's link to the browser through a small HTML page on disk. open_console_link()
 * writes the page, turns its path into a file URL and asks the browser to open that; if it cannot,
 * the link is printed and the page deleted.
 */
#include "host/console_link.hpp"

#include <iostream>
#include <system_error>

#include "common/encoding.hpp"
#include "common/files.hpp"

namespace velmora {

std::string redirect_page(const std::string& url) {
  // The link lands inside quoted attributes, where a raw quote or ampersand would change the
  // markup.
  const std::string link = markup_escaped(url, Markup::attribute);
  return "<!DOCTYPE html>\n"
         "<html lang=\"zh-CN\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">\n"
         "<title>雁屏控制台</title>\n"
         "</head>\n"
         "<body>\n"
         "<p><a href=\"" + link + "\">打开雁屏控制台</a></p>\n"
         "</body>\n"
         "</html>\n";
}

std::string file_url(const std::filesystem::path& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Taken as unsigned so that a byte from 0x80 up still gives an index within HEX below; a space
  // (0x20) becomes "%20".
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::filesystem::path console_link_page(const HostPaths& paths) { return paths.host / "console-link.html"; }

void open_console_link(const HostPaths& paths, const std::string& url, Browser& browser) {
  const auto page = std::filesystem::absolute(console_link_page(paths));
  write_file_atomic(page, redirect_page(url));
  // On success the page stays, as the browser may read it after open() has returned.
  if (browser.open(file_url(page))) return;
  // No browser here: the owner gets the link, and no copy of the capability stays behind.
  std::cout << url << std::endl;
  std::error_code ignored;
  std::filesystem::remove(page, ignored);
}

void open_console_link(const HostPaths& paths, const std::string& url) {
  open_console_link(paths, url, system_browser());
}

}  // namespace velmora
