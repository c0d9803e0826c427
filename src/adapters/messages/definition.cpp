#include "adapters/messages/definition.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

namespace vantorel::adapters::messages {
namespace {

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::unexpected<Error> fail(std::string reason) {
  return std::unexpected(Error{std::move(reason)});
}

std::optional<uint32_t> parse_count(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

bool is_name(std::string_view text) {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text.front());
  if (!std::isalpha(first) && first != '_') return false;
  return std::ranges::all_of(
      text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool is_type_name(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
  return false;
}

// The position of a `#` that starts a comment, outside quotes.
size_t comment_start(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    }
  }
  return std::string_view::npos;
}

// "string<=5[<=3]", "float64[9]", "Point[]" into the field's type parts.
Result<void> parse_field_type(std::string_view written, FieldDefinition& field) {
  std::string_view base = written;
  if (const size_t open = written.find('['); open != std::string_view::npos) {
    if (written.back() != ']')
      return fail("array type '" + std::string(written) + "' is malformed");
    const std::string_view inside = written.substr(open + 1, written.size() - open - 2);
    base = written.substr(0, open);
    if (inside.empty()) {
      field.array = ArrayKind::kUnbounded;
    } else if (inside.starts_with("<=")) {
      const auto bound = parse_count(inside.substr(2));
      if (!bound) return fail("array bound in '" + std::string(written) + "' is not a count");
      field.array = ArrayKind::kBounded;
      field.array_size = *bound;
    } else {
      const auto size = parse_count(inside);
      if (!size) return fail("array size in '" + std::string(written) + "' is not a count");
      field.array = ArrayKind::kFixed;
      field.array_size = *size;
    }
  }
  if (const size_t bound = base.find("<="); bound != std::string_view::npos) {
    const auto count = parse_count(base.substr(bound + 2));
    if (!count || (base.substr(0, bound) != "string" && base.substr(0, bound) != "wstring")) {
      return fail("bounded type '" + std::string(written) + "' is malformed");
    }
    field.string_bound = *count;
    base = base.substr(0, bound);
  }
  if (!is_type_name(base)) return fail("'" + std::string(written) + "' is not a type");
  field.type = std::string(base);
  return {};
}

std::string unquoted(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    const char quote = value.front();
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else if (value[i] == quote) {
        return out;
      } else {
        out += value[i];
      }
    }
  }
  return std::string(value);
}

bool is_separator(std::string_view line) {
  line = trim(line);
  return line.size() >= 3 && line.find_first_not_of('=') == std::string_view::npos;
}

// Splits a bundle at its separator lines.
std::vector<std::string_view> sections(std::string_view text) {
  std::vector<std::string_view> out;
  size_t section_start = 0, line_start = 0;
  while (line_start <= text.size()) {
    size_t end = text.find('\n', line_start);
    if (end == std::string_view::npos) end = text.size();
    if (is_separator(text.substr(line_start, end - line_start))) {
      out.push_back(text.substr(section_start, line_start - section_start));
      section_start = end + 1;
    }
    line_start = end + 1;
  }
  if (section_start <= text.size()) out.push_back(text.substr(section_start));
  return out;
}

// The `MSG: name` (or `IDL: name`) header of a dependent section, and the text after it.
Result<std::pair<std::string_view, std::string_view>> section_header(std::string_view section,
                                                                     std::string_view tag) {
  section = trim(section);
  const size_t end = std::min(section.find('\n'), section.size());
  const std::string_view header = trim(section.substr(0, end));
  if (!header.starts_with(tag)) {
    return fail("a dependent definition does not start with '" + std::string(tag) + " name'");
  }
  const std::string_view name = trim(header.substr(tag.size()));
  if (!is_type_name(name)) return fail("'" + std::string(name) + "' is not a type name");
  return std::pair{name, end < section.size() ? section.substr(end + 1) : std::string_view{}};
}

}  // namespace

size_t primitive_size(Primitive primitive) {
  switch (primitive) {
    case Primitive::kBool:
    case Primitive::kInt8:
    case Primitive::kUint8:
      return 1;
    case Primitive::kInt16:
    case Primitive::kUint16:
      return 2;
    case Primitive::kInt32:
    case Primitive::kUint32:
    case Primitive::kFloat32:
      return 4;
    case Primitive::kInt64:
    case Primitive::kUint64:
    case Primitive::kFloat64:
      return 8;
    case Primitive::kString:
    case Primitive::kMessage:
      return 0;
  }
  return 0;
}

std::string_view primitive_name(Primitive primitive) {
  constexpr std::string_view kNames[] = {"bool",    "int8",   "uint8",  "int16",  "uint16",
                                         "int32",   "uint32", "int64",  "uint64", "float32",
                                         "float64", "string", "message"};
  return kNames[static_cast<size_t>(primitive)];
}

std::string canonical_type_name(std::string_view name) {
  std::string out(name);
  if (const size_t at = out.find("/msg/"); at != std::string::npos) out.erase(at, 4);
  return out;
}

Result<MessageDefinition> parse_msg(std::string_view name, std::string_view text) {
  MessageDefinition definition{.name = std::string(name), .fields = {}, .constants = {}};
  size_t line_number = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    const auto where = [&] { return std::string(name) + " line " + std::to_string(line_number); };

    std::string_view code = trim(line);
    if (code.empty() || code.front() == '#') continue;
    const size_t type_end = code.find_first_of(" \t");
    if (type_end == std::string_view::npos)
      return fail(where() + ": a field needs a type and a name");
    const std::string_view type_text = code.substr(0, type_end);
    const std::string_view rest_raw = trim(code.substr(type_end));
    const size_t equals = rest_raw.find('=');
    const size_t name_end = rest_raw.find_first_of(" \t=");
    if (equals != std::string_view::npos &&
        (name_end == equals || trim(rest_raw.substr(name_end, equals - name_end)).empty())) {
      ConstantDefinition constant;
      constant.type = std::string(type_text);
      constant.name = std::string(trim(rest_raw.substr(0, equals)));
      std::string_view value = trim(rest_raw.substr(equals + 1));
      const bool is_string =
          type_text == "string" || type_text.starts_with("string<=") || type_text == "wstring";
      // A string constant is the rest of its line; other values end at a comment.
      if (!is_string || value.starts_with('"') || value.starts_with('\'')) {
        value = trim(value.substr(0, comment_start(value)));
      }
      if (!is_name(constant.name)) return fail(where() + ": '" + constant.name + "' is not a name");
      if (value.empty()) return fail(where() + ": constant " + constant.name + " has no value");
      constant.value = is_string ? unquoted(value) : std::string(value);
      definition.constants.push_back(std::move(constant));
      continue;
    }
    code = trim(code.substr(0, comment_start(code)));
    // A comment inside the type ("a#b c") leaves no name.
    if (code.size() < type_end) return fail(where() + ": a field needs a type and a name");
    const std::string_view rest = trim(code.substr(type_end));
    FieldDefinition field;
    if (auto parsed = parse_field_type(type_text, field); !parsed) {
      return fail(where() + ": " + parsed.error().reason);
    }
    const size_t field_name_end = std::min(rest.find_first_of(" \t"), rest.size());
    field.name = std::string(rest.substr(0, field_name_end));
    if (!is_name(field.name)) return fail(where() + ": '" + field.name + "' is not a field name");
    field.default_value = std::string(trim(rest.substr(field_name_end)));
    definition.fields.push_back(std::move(field));
  }
  return definition;
}

Result<std::vector<MessageDefinition>> parse_msg_bundle(std::string_view name,
                                                        std::string_view text) {
  std::vector<MessageDefinition> out;
  const auto parts = sections(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0) {
      auto main = parse_msg(name, parts[0]);
      if (!main) return std::unexpected(std::move(main.error()));
      out.push_back(std::move(*main));
      continue;
    }
    if (trim(parts[i]).empty()) continue;
    auto header = section_header(parts[i], "MSG:");
    if (!header) return std::unexpected(std::move(header.error()));
    auto dependency = parse_msg(header->first, header->second);
    if (!dependency) return std::unexpected(std::move(dependency.error()));
    out.push_back(std::move(*dependency));
  }
  return out;
}

// --- IDL ---------------------------------------------------------------------------------------

namespace {

struct Token {
  enum Kind { kName, kNumber, kText, kPunct, kEnd } kind = kEnd;
  std::string text;
};

class IdlTokens {
 public:
  explicit IdlTokens(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> all() {
    std::vector<Token> out;
    while (true) {
      skip_space();
      if (at_ >= text_.size()) break;
      const char c = text_[at_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        const size_t from = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_' ||
                (text_[at_] == ':' && at_ + 1 < text_.size() && text_[at_ + 1] == ':'))) {
          at_ += text_[at_] == ':' ? size_t{2} : size_t{1};
        }
        out.push_back({Token::kName, std::string(text_.substr(from, at_ - from))});
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
        const size_t from = at_++;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' ||
                ((text_[at_] == '-' || text_[at_] == '+') &&
                 (text_[at_ - 1] == 'e' || text_[at_ - 1] == 'E')))) {
          ++at_;
        }
        out.push_back({Token::kNumber, std::string(text_.substr(from, at_ - from))});
      } else if (c == '"' || c == '\'') {
        std::string value;
        ++at_;
        while (at_ < text_.size() && text_[at_] != c) {
          if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
          value += text_[at_++];
        }
        if (at_ >= text_.size()) return fail("an IDL string is not closed");
        ++at_;
        // Adjacent literals concatenate.
        if (!out.empty() && out.back().kind == Token::kText) {
          out.back().text += value;
        } else {
          out.push_back({Token::kText, std::move(value)});
        }
      } else {
        out.push_back({Token::kPunct, std::string(1, c)});
        ++at_;
      }
    }
    out.push_back({Token::kEnd, {}});
    return out;
  }

 private:
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else if (text_.substr(at_, 2) == "//" || c == '#') {  // comments, preprocessor lines
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (text_.substr(at_, 2) == "/*") {
        const size_t end = text_.find("*/", at_ + 2);
        at_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        break;
      }
    }
  }
  std::string_view text_;
  size_t at_ = 0;
};

struct IdlType {
  std::string type;  // msg spelling: "float64", "pkg/msg/Type", "string"
  ArrayKind array = ArrayKind::kNone;
  uint32_t array_size = 0;
  uint32_t string_bound = 0;
};

class IdlParser {
 public:
  explicit IdlParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<void> parse(std::vector<MessageDefinition>& out,
                     std::map<std::string, std::vector<ConstantDefinition>>& constants) {
    while (peek().kind != Token::kEnd) {
      if (auto done = declaration(out, constants); !done) return done;
    }
    return {};
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    return tokens_[std::min(at_ + ahead, tokens_.size() - 1)];
  }
  const Token& next() {
    const Token& token = peek();
    if (at_ < tokens_.size() - 1) ++at_;
    return token;
  }
  bool accept(std::string_view text) {
    if (peek().kind != Token::kEnd && peek().text == text && peek().kind != Token::kText) {
      next();
      return true;
    }
    return false;
  }
  Result<void> expect(std::string_view text) {
    if (accept(text)) return {};
    return fail("IDL: expected '" + std::string(text) + "', found '" + peek().text + "'");
  }
  Result<std::string> name() {
    if (peek().kind != Token::kName)
      return fail("IDL: expected a name, found '" + peek().text + "'");
    return next().text;
  }
  std::string scope() const {
    std::string out;
    for (const std::string& module : modules_) out += module + "/";
    return out;
  }

  // @name or @name(...): the value of @default is kept.
  Result<std::string> annotations() {
    std::string default_value;
    while (accept("@")) {
      auto annotation = name();
      if (!annotation) return std::unexpected(std::move(annotation.error()));
      if (!accept("(")) continue;
      int depth = 1;
      std::string value;
      bool capture = false;
      while (depth > 0) {
        const Token& token = next();
        if (token.kind == Token::kEnd) return fail("IDL: an annotation is not closed");
        if (token.text == "(" && token.kind == Token::kPunct) ++depth;
        if (token.text == ")" && token.kind == Token::kPunct) --depth;
        if (depth == 0) break;
        if (*annotation == "default" && token.text == "value" && peek().text == "=") {
          next();
          capture = true;
          continue;
        }
        if (capture) value += token.text;
      }
      if (*annotation == "default") default_value = value;
    }
    return default_value;
  }

  Result<uint32_t> count() {
    if (peek().kind == Token::kNumber) {
      if (auto value = parse_count(next().text)) return *value;
      return fail("IDL: a bound is not a count");
    }
    auto named = name();
    if (!named) return std::unexpected(std::move(named.error()));
    if (auto found = values_.find(*named); found != values_.end()) {
      if (auto value = parse_count(found->second)) return *value;
    }
    return fail("IDL: bound '" + *named + "' is not a known count");
  }

  Result<IdlType> type_spec() {
    IdlType out;
    auto first = name();
    if (!first) return std::unexpected(std::move(first.error()));
    std::string word = *first;
    if (word == "sequence") {
      if (auto open = expect("<"); !open) return std::unexpected(std::move(open.error()));
      if (sequences_ == kDeepest) return fail("IDL: sequences nest too deeply");
      ++sequences_;
      auto element = type_spec();
      --sequences_;
      if (!element) return element;
      if (element->array != ArrayKind::kNone)
        return fail("IDL: a sequence of arrays is not a field");
      out = *element;
      out.array = ArrayKind::kUnbounded;
      if (accept(",")) {
        auto bound = count();
        if (!bound) return std::unexpected(std::move(bound.error()));
        out.array = ArrayKind::kBounded;
        out.array_size = *bound;
      }
      if (auto close = expect(">"); !close) return std::unexpected(std::move(close.error()));
      return out;
    }
    if (word == "unsigned") {
      auto second = name();
      if (!second) return std::unexpected(std::move(second.error()));
      word = "unsigned " + *second;
      if (*second == "long" && peek().text == "long") word += " " + next().text;
    } else if (word == "long" && peek().text == "long") {
      word += " " + next().text;
    } else if (word == "long" && peek().text == "double") {
      return fail("IDL: long double is not a ROS type");
    }
    static const std::map<std::string, std::string, std::less<>> kBuiltins = {
        {"boolean", "bool"},    {"octet", "uint8"},
        {"char", "uint8"},      {"wchar", "uint16"},
        {"short", "int16"},     {"unsigned short", "uint16"},
        {"long", "int32"},      {"unsigned long", "uint32"},
        {"long long", "int64"}, {"unsigned long long", "uint64"},
        {"float", "float32"},   {"double", "float64"},
        {"int8", "int8"},       {"uint8", "uint8"},
        {"int16", "int16"},     {"uint16", "uint16"},
        {"int32", "int32"},     {"uint32", "uint32"},
        {"int64", "int64"},     {"uint64", "uint64"},
        {"string", "string"},   {"wstring", "wstring"}};
    if (auto builtin = kBuiltins.find(word); builtin != kBuiltins.end()) {
      out.type = builtin->second;
      if ((word == "string" || word == "wstring") && accept("<")) {
        auto bound = count();
        if (!bound) return std::unexpected(std::move(bound.error()));
        out.string_bound = *bound;
        if (auto close = expect(">"); !close) return std::unexpected(std::move(close.error()));
      }
      return out;
    }
    if (auto alias = typedefs_.find(word); alias != typedefs_.end()) return alias->second;
    std::string path = word;
    for (size_t at = path.find("::"); at != std::string::npos; at = path.find("::")) {
      path.replace(at, 2, "/");
    }
    if (path.find('/') == std::string::npos) path = scope() + path;
    out.type = path;
    return out;
  }

  Result<std::string> constant_value() {
    std::string value;
    while (peek().kind != Token::kEnd && peek().text != ";") value += next().text;
    if (value.empty()) return fail("IDL: a constant has no value");
    return value;
  }

  Result<void> declaration(std::vector<MessageDefinition>& out,
                           std::map<std::string, std::vector<ConstantDefinition>>& constants) {
    auto annotated = annotations();
    if (!annotated) return std::unexpected(std::move(annotated.error()));
    if (accept(";")) return {};
    auto keyword = name();
    if (!keyword) return std::unexpected(std::move(keyword.error()));
    if (*keyword == "module") {
      auto module = name();
      if (!module) return std::unexpected(std::move(module.error()));
      if (auto open = expect("{"); !open) return open;
      if (modules_.size() == kDeepest) return fail("IDL: modules nest too deeply");
      modules_.push_back(*module);
      while (!accept("}")) {
        if (peek().kind == Token::kEnd) return fail("IDL: module " + *module + " is not closed");
        if (auto done = declaration(out, constants); !done) return done;
      }
      modules_.pop_back();
      accept(";");
      return {};
    }
    if (*keyword == "const") {
      auto type = type_spec();
      if (!type) return std::unexpected(std::move(type.error()));
      auto constant = name();
      if (!constant) return std::unexpected(std::move(constant.error()));
      if (auto equals = expect("="); !equals) return equals;
      auto value = constant_value();
      if (!value) return std::unexpected(std::move(value.error()));
      accept(";");
      values_[*constant] = *value;
      // `module Type_Constants { const ... }` holds the constants of Type.
      std::string owner = scope();
      if (!owner.empty()) owner.pop_back();
      if (owner.ends_with("_Constants")) owner.resize(owner.size() - 10);
      constants[canonical_type_name(owner)].push_back(
          {.name = *constant, .type = type->type, .value = *value});
      return {};
    }
    if (*keyword == "typedef") {
      auto type = type_spec();
      if (!type) return std::unexpected(std::move(type.error()));
      auto alias = name();
      if (!alias) return std::unexpected(std::move(alias.error()));
      if (accept("[")) {
        auto size = count();
        if (!size) return std::unexpected(std::move(size.error()));
        if (auto close = expect("]"); !close) return close;
        type->array = ArrayKind::kFixed;
        type->array_size = *size;
      }
      typedefs_[*alias] = *type;
      return expect(";");
    }
    if (*keyword == "struct") {
      auto struct_name = name();
      if (!struct_name) return std::unexpected(std::move(struct_name.error()));
      if (accept(";")) return {};  // a forward declaration
      if (auto open = expect("{"); !open) return open;
      MessageDefinition definition{.name = scope() + *struct_name, .fields = {}, .constants = {}};
      while (!accept("}")) {
        if (peek().kind == Token::kEnd)
          return fail("IDL: struct " + *struct_name + " is not closed");
        auto default_value = annotations();
        if (!default_value) return std::unexpected(std::move(default_value.error()));
        auto type = type_spec();
        if (!type) return std::unexpected(std::move(type.error()));
        auto field_name = name();
        if (!field_name) return std::unexpected(std::move(field_name.error()));
        FieldDefinition field{.name = *field_name,
                              .type = type->type,
                              .array = type->array,
                              .array_size = type->array_size,
                              .string_bound = type->string_bound,
                              .default_value = *default_value};
        if (accept("[")) {
          if (field.array != ArrayKind::kNone)
            return fail("IDL: an array of arrays is not a field");
          auto size = count();
          if (!size) return std::unexpected(std::move(size.error()));
          if (auto close = expect("]"); !close) return close;
          field.array = ArrayKind::kFixed;
          field.array_size = *size;
        }
        if (auto end = expect(";"); !end) return end;
        definition.fields.push_back(std::move(field));
      }
      accept(";");
      out.push_back(std::move(definition));
      return {};
    }
    if (*keyword == "enum") return fail("IDL: enums are not ROS types");
    return fail("IDL: unexpected '" + *keyword + "'");
  }

  // Modules and sequences parse by recursion: a schema of 300,000 `module m {` overflowed
  // the stack. Interfaces nest two modules deep.
  static constexpr size_t kDeepest = 100;

  std::vector<Token> tokens_;
  size_t at_ = 0;
  size_t sequences_ = 0;  // open around the type being read
  std::vector<std::string> modules_;
  std::map<std::string, IdlType, std::less<>> typedefs_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace

Result<std::vector<MessageDefinition>> parse_idl_bundle(std::string_view name,
                                                        std::string_view text) {
  std::vector<MessageDefinition> out;
  std::map<std::string, std::vector<ConstantDefinition>> constants;
  const auto parts = sections(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view body = parts[i];
    if (trim(body).empty()) continue;
    if (trim(body).starts_with("IDL:")) {
      auto header = section_header(body, "IDL:");
      if (!header) return std::unexpected(std::move(header.error()));
      body = header->second;
    }
    auto tokens = IdlTokens(body).all();
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    IdlParser parser(std::move(*tokens));
    if (auto parsed = parser.parse(out, constants); !parsed) {
      return std::unexpected(std::move(parsed.error()));
    }
  }
  for (MessageDefinition& definition : out) {
    if (auto found = constants.find(canonical_type_name(definition.name));
        found != constants.end()) {
      definition.constants = found->second;
    }
  }
  // The main type first.
  const std::string wanted = canonical_type_name(name);
  const auto main = std::ranges::find_if(
      out, [&](const MessageDefinition& d) { return canonical_type_name(d.name) == wanted; });
  if (main == out.end()) return fail("the IDL defines no struct " + std::string(name));
  std::rotate(out.begin(), main, main + 1);
  return out;
}

// --- Compiling -------------------------------------------------------------------------------

namespace {

std::optional<Primitive> builtin(std::string_view type, Dialect dialect) {
  static const std::map<std::string_view, Primitive> kCommon = {
      {"bool", Primitive::kBool},       {"int8", Primitive::kInt8},
      {"uint8", Primitive::kUint8},     {"int16", Primitive::kInt16},
      {"uint16", Primitive::kUint16},   {"int32", Primitive::kInt32},
      {"uint32", Primitive::kUint32},   {"int64", Primitive::kInt64},
      {"uint64", Primitive::kUint64},   {"float32", Primitive::kFloat32},
      {"float64", Primitive::kFloat64}, {"string", Primitive::kString},
      {"char", Primitive::kUint8}};
  if (auto found = kCommon.find(type); found != kCommon.end()) return found->second;
  if (type == "byte") return dialect == Dialect::kRos1 ? Primitive::kInt8 : Primitive::kUint8;
  return {};
}

class Compiler {
 public:
  Compiler(Dialect dialect, const std::vector<MessageDefinition>& definitions,
           const std::vector<MessageDefinition>* fallback)
      : dialect_(dialect) {
    for (const auto* list : {fallback, &definitions}) {
      if (list == nullptr) continue;
      for (const MessageDefinition& definition : *list) {
        known_[canonical_type_name(definition.name)] = &definition;  // the bag's own win
      }
    }
  }

  Result<std::vector<Type>> compile(std::string_view root) {
    auto first = type_index(std::string(root), "");
    if (!first) return std::unexpected(std::move(first.error()));
    for (size_t i = 0; i < pending_.size(); ++i) {
      auto filled = fill(i);
      if (!filled) return std::unexpected(std::move(filled.error()));
    }
    if (auto acyclic = check_cycles(); !acyclic) return std::unexpected(std::move(acyclic.error()));
    std::vector<bool> sized(types_.size(), false);
    for (size_t i = 0; i < types_.size(); ++i) min_size(static_cast<uint32_t>(i), sized);
    return std::move(types_);
  }

 private:
  // The position of `name` (as written inside `package`), compiling it on first sight.
  Result<uint32_t> type_index(std::string name, std::string_view package) {
    if (dialect_ == Dialect::kRos1 && (name == "time" || name == "duration")) {
      return synthetic(name);
    }
    if (name.find('/') == std::string::npos) {
      if (dialect_ == Dialect::kRos1 && name == "Header") {
        name = "std_msgs/Header";
      } else if (!package.empty()) {
        name = std::string(package) + "/" + name;
      }
    }
    const std::string key = canonical_type_name(name);
    if (auto found = index_.find(key); found != index_.end()) return found->second;
    const auto definition = known_.find(key);
    if (definition == known_.end()) return fail("no definition of " + name);
    const auto index = static_cast<uint32_t>(types_.size());
    index_[key] = index;
    // ROS 2 names its types pkg/msg/Type wherever a definition spells them pkg/Type.
    std::string shown = definition->second->name;
    if (dialect_ == Dialect::kRos2 && std::ranges::count(shown, '/') == 1) {
      shown.insert(shown.find('/'), "/msg");
    }
    types_.push_back({.name = std::move(shown), .fields = {}, .constants = {}});
    pending_.push_back(definition->second);
    return index;
  }

  uint32_t synthetic(const std::string& name) {
    if (auto found = index_.find(name); found != index_.end()) return found->second;
    const auto index = static_cast<uint32_t>(types_.size());
    index_[name] = index;
    const Primitive part = name == "time" ? Primitive::kUint32 : Primitive::kInt32;
    types_.push_back(
        {.name = name,
         .fields = {{.name = "sec", .primitive = part}, {.name = "nanosec", .primitive = part}},
         .constants = {}});
    pending_.push_back(nullptr);
    return index;
  }

  Result<void> fill(size_t index) {
    const MessageDefinition* definition = pending_[index];
    if (definition == nullptr) return {};
    const std::string canonical = canonical_type_name(definition->name);
    const std::string package = canonical.substr(0, canonical.find('/'));
    std::vector<Field> fields;
    for (const FieldDefinition& written : definition->fields) {
      Field field{.name = written.name,
                  .primitive = Primitive::kMessage,
                  .array = written.array,
                  .array_size = written.array_size,
                  .string_bound = written.string_bound,
                  .type = 0};
      if (written.type == "wstring") {
        return fail(definition->name + "." + written.name + ": wstring fields are not decoded");
      }
      if (auto primitive = builtin(written.type, dialect_)) {
        field.primitive = *primitive;
      } else {
        auto nested = type_index(written.type, package);
        if (!nested) {
          return fail(definition->name + "." + written.name + ": " + nested.error().reason);
        }
        field.type = *nested;
      }
      fields.push_back(std::move(field));
    }
    std::vector<Constant> constants;
    for (const ConstantDefinition& written : definition->constants) {
      const auto primitive = builtin(written.type.substr(0, written.type.find("<=")), dialect_);
      if (!primitive) {
        return fail(definition->name + "." + written.name + ": constant of type " + written.type);
      }
      constants.push_back({.name = written.name, .primitive = *primitive, .value = written.value});
    }
    types_[index].fields = std::move(fields);
    types_[index].constants = std::move(constants);
    return {};
  }

  // Acyclic by now, so the recursion ends.
  // The fewest bytes of each type, nested ones first, without recursion (a chain of 200,000
  // types overflowed the stack) and held at 4 GB, beyond any payload: sizes that multiply past
  // 2^64 wrapped to 0, and a 24-byte message then asked for a billion elements.
  static constexpr size_t kNeverFits = std::numeric_limits<uint32_t>::max();
  void min_size(uint32_t root, std::vector<bool>& sized) {
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
      const uint32_t type = stack.back();
      if (sized[type]) {
        stack.pop_back();
        continue;
      }
      bool ready = true;
      for (const Field& field : types_[type].fields) {
        if (field.primitive == Primitive::kMessage && !sized[field.type]) {
          stack.push_back(field.type);
          ready = false;
        }
      }
      if (!ready) continue;
      stack.pop_back();
      size_t total = 0;
      for (const Field& field : types_[type].fields) {
        size_t one = primitive_size(field.primitive);
        if (field.primitive == Primitive::kString) one = dialect_ == Dialect::kRos1 ? 4 : 5;
        if (field.primitive == Primitive::kMessage) one = types_[field.type].min_size;
        const size_t all = field.array == ArrayKind::kFixed
                               ? std::min<uint64_t>(uint64_t{one} * field.array_size, kNeverFits)
                           : field.array == ArrayKind::kNone ? one
                                                             : 4;
        total = std::min(total + all, kNeverFits);
      }
      if (types_[type].fields.empty() && dialect_ == Dialect::kRos2) total = 1;
      types_[type].min_size = total;
      sized[type] = true;
    }
  }

  Result<void> check_cycles() const {
    std::vector<uint8_t> state(types_.size(), 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};
    state[0] = 1;
    while (!stack.empty()) {
      auto& [type, next_field] = stack.back();
      const auto& fields = types_[type].fields;
      if (next_field == fields.size()) {
        state[type] = 2;
        stack.pop_back();
        continue;
      }
      const Field& field = fields[next_field++];
      if (field.primitive != Primitive::kMessage) continue;
      if (state[field.type] == 1) return fail(types_[field.type].name + " contains itself");
      if (state[field.type] == 0) {
        state[field.type] = 1;
        stack.emplace_back(field.type, 0);
      }
    }
    return {};
  }

  Dialect dialect_;
  std::map<std::string, const MessageDefinition*, std::less<>> known_;
  std::map<std::string, uint32_t, std::less<>> index_;
  std::vector<Type> types_;
  std::vector<const MessageDefinition*> pending_;
};

}  // namespace

Result<std::shared_ptr<const Schema>> Schema::build(
    std::string_view root, Dialect dialect, const std::vector<MessageDefinition>& definitions,
    const std::vector<MessageDefinition>* fallback) {
  auto types = Compiler(dialect, definitions, fallback).compile(root);
  if (!types) return std::unexpected(std::move(types.error()));
  auto schema = std::make_shared<Schema>();
  schema->dialect_ = dialect;
  schema->types_ = std::move(*types);
  return std::shared_ptr<const Schema>(std::move(schema));
}

}  // namespace vantorel::adapters::messages
