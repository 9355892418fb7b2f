#include "MessageBoxes.h"

#include <cstdio>

#include "Text.h"

namespace korvel::cli {

std::string Quote(const std::string& text) { return "\"" + files::Escaped(text, '"') + "\""; }

std::string MessageBoxLine(const sim::MessageBoxShown& box) {
  char style[16];
  std::snprintf(style, sizeof style, "0x%x", box.style);
  return "message box: " + Quote(sim::ToUtf8(box.text)) + " (caption " + Quote(sim::ToUtf8(box.caption)) +
         ", style " + style + ")";
}

nlohmann::json MessageBoxJson(const sim::MessageBoxShown& box) {
  return {{"text", sim::ToUtf8(box.text)}, {"caption", sim::ToUtf8(box.caption)}, {"style", box.style}};
}

nlohmann::json MessageBoxesJson(std::size_t from, std::size_t to) {
  nlohmann::json list = nlohmann::json::array();
  const auto& boxes = sim::MessageBoxes();
  for (std::size_t i = from; i < boxes.size() && i < to; ++i) list.push_back(MessageBoxJson(boxes[i]));
  return list;
}

std::vector<std::string> MessageBoxLines(std::size_t from, std::size_t to) {
  std::vector<std::string> lines;
  const auto& boxes = sim::MessageBoxes();
  for (std::size_t i = from; i < boxes.size() && i < to; ++i) lines.push_back(MessageBoxLine(boxes[i]));
  return lines;
}

}  // namespace korvel::cli
