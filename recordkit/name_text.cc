/*
 * Spells the bytes that would break a line as two-character escapes and reads them back, and
 * separately quotes fields for CSV, where such bytes stay as they are inside quotes.
 */
#include "recordkit/name_text.h"

void append_escaped(std::string& out, std::string_view name) {
  for (char c : name) {
    switch (c) {
      // Escaped too, or a name holding a backslash and a t would read back as a tab.
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
}

bool unescape(std::string_view text, std::string& name) {
  // On false, name keeps what was decoded before the fault.
  name.clear();
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    // Escaped, a name holds none of these as they are.
    if (c == '\t' || c == '\r' || c == '\0') return false;
    if (c != '\\') {
      name += c;
      continue;
    }
    // Steps onto the character after the backslash, which the loop then passes over.
    if (++pos == text.size()) return false;
    switch (text[pos]) {
      case '\\':
        name += '\\';
        break;
      case 't':
        name += '\t';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case '0':
        name += '\0';
        break;
      default:
        return false;
    }
  }
  return true;
}

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}
