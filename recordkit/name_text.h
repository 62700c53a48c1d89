// How names are written so that no byte of a name can break a line apart.
#ifndef RECORDKIT_NAME_TEXT_H_
#define RECORDKIT_NAME_TEXT_H_

#include <string>
#include <string_view>

// Appends `name` with backslash, tab, newline, carriage return and NUL
// written as \\ \t \n \r \0; every other byte as it is. The result holds
// no tab and no line break.
void append_escaped(std::string& out, std::string_view name);

// Sets `name` to what append_escaped wrote as `text`; false when `text`
// holds another escape, a lone trailing backslash, or a raw tab, carriage
// return or NUL.
bool unescape(std::string_view text, std::string& name);

// Appends `field` as one CSV field: as it is, or in quotes with its quotes
// doubled when it holds a comma, a quote, a carriage return or a newline.
void append_csv_field(std::string& out, std::string_view field);

#endif  // RECORDKIT_NAME_TEXT_H_
