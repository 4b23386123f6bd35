/*
 * Finds one element's start tag and changes its attributes by byte position in the raw text.
 * FindChildOfRootStartTag walks the markup while counting open elements and returns a range, which
 * SetTagAttributes scans attribute by attribute. It gathers all edits before applying any, so a
 * tag it cannot read leaves the text unchanged. A range fits only the text it was found in: after
 * an edit that changes the length, search again.
 */
#include "launch/settings_text.h"

#include <algorithm>

namespace brimvale {
namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One past the '>' that ends the markup starting at `from`, with quoted text skipped (a '>' may
// stand inside an attribute value) and, for a DOCTYPE, its bracketed internal subset; npos when
// the text ends first.
size_t EndOfMarkup(std::string_view text, size_t from, bool brackets_nest = false) {
  int brackets = 0;
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (brackets_nest && (c == '[' || c == ']')) {
      brackets += c == '[' ? 1 : -1;
    } else if (c == '>' && brackets <= 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

// npos is passed through as it is; adding the length to it would wrap round to a small,
// valid-looking position.
size_t SkipPast(std::string_view text, size_t from, std::string_view end) {
  size_t at = text.find(end, from);
  return at == std::string::npos ? at : at + end.size();
}

// Returns `from` itself when no name stands there, which callers see as an empty name.
size_t EndOfName(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size() && !IsXmlSpace(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=') ++i;
  return i;
}

}  // namespace

TagRange FindChildOfRootStartTag(std::string_view text, std::string_view name) {
  // Number of elements open at the current position; the root's children start at depth 1.
  int depth = 0;
  bool root_seen = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find('<', i);
    if (at == std::string::npos) return {};
    std::string_view rest = text.substr(at);
    size_t next;
    if (rest.starts_with("<?")) {
      next = SkipPast(text, at + 2, "?>");
    } else if (rest.starts_with("<!--")) {
      // The search begins after the opening characters, so the dashes of "<!--" cannot count as
      // part of the end mark. Comments and CDATA are tested before the plain "<!" case, whose
      // prefix they share.
      next = SkipPast(text, at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = SkipPast(text, at + 9, "]]>");
    } else if (rest.starts_with("<!")) {
      next = EndOfMarkup(text, at + 2, true);
    } else if (rest.starts_with("</")) {
      next = EndOfMarkup(text, at + 2);
      if (--depth <= 0 && root_seen) return {};  // the root closed without the element
    } else {
      next = EndOfMarkup(text, at + 1);
      // Checked here as well as below the chain, because next - 2 is used as an index first.
      if (next == std::string::npos) return {};
      std::string_view tag_name = text.substr(at + 1, EndOfName(text, at + 1) - (at + 1));
      bool empty = text[next - 2] == '/';
      // Compared before depth grows for this tag. In <r><x/><s a="1"></s></r>, r raises depth to
      // 1, the empty x leaves it there, and s is matched at 1; an s nested inside another child is
      // passed over.
      if (root_seen && depth == 1 && tag_name == name) return {at, next};
      if (!root_seen) {
        root_seen = true;
        if (empty) return {};
      }
      if (!empty) ++depth;
    }
    if (next == std::string::npos) return {};
    i = next;
  }
  return {};
}

bool SetTagAttributes(std::string* text, TagRange tag,
                      const std::vector<std::pair<std::string, std::string>>& attributes) {
  // The npos/npos range of an unsuccessful search fails the first test, so a search result can be
  // passed in unchecked.
  if (tag.begin >= tag.end || tag.end > text->size() || (*text)[tag.begin] != '<') return false;
  // The view points into *text, so it must not be read once the replacements at the end begin.
  std::string_view view(*text);
  struct Edit {
    size_t at;
    size_t length;
    std::string with;
  };
  std::vector<Edit> edits;
  std::vector<bool> found(attributes.size(), false);

  size_t i = EndOfName(view, tag.begin + 1);
  // For a tag without attributes this stays right behind the element name.
  size_t insert_at = i;  // after the last attribute
  while (true) {
    while (i < tag.end && IsXmlSpace(view[i])) ++i;
    if (i >= tag.end) return false;
    if (view[i] == '/' || view[i] == '>') break;
    size_t name_end = EndOfName(view, i);
    std::string_view attribute = view.substr(i, name_end - i);
    if (attribute.empty()) return false;
    i = name_end;
    while (i < tag.end && IsXmlSpace(view[i])) ++i;
    if (i >= tag.end || view[i] != '=') return false;
    ++i;
    while (i < tag.end && IsXmlSpace(view[i])) ++i;
    if (i >= tag.end || (view[i] != '"' && view[i] != '\'')) return false;
    char quote = view[i];
    size_t value_begin = i + 1;
    size_t value_end = view.find(quote, value_begin);
    // The search for the closing quote runs over the whole text, so a hit beyond the tag has to be
    // refused.
    if (value_end == std::string::npos || value_end >= tag.end) return false;
    for (size_t k = 0; k < attributes.size(); ++k) {
      if (attribute == attributes[k].first) {
        // The range excludes the quotes, so the document's own quote style survives.
        edits.push_back({value_begin, value_end - value_begin, attributes[k].second});
        found[k] = true;
      }
    }
    i = value_end + 1;
    insert_at = i;
  }
  std::string added;
  for (size_t k = 0; k < attributes.size(); ++k) {
    if (!found[k]) added += " " + attributes[k].first + "=\"" + attributes[k].second + "\"";
  }
  if (!added.empty()) edits.push_back({insert_at, 0, added});
  // From the back, so the earlier positions stay valid.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  for (const Edit& edit : edits) text->replace(edit.at, edit.length, edit.with);
  return true;
}

}  // namespace brimvale
