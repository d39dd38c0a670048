/*
 * Turns route templates into matchers and finds the route that a request target belongs to. Add
 * keeps a template without braces as plain text and compiles one with variables into an anchored
 * regular expression whose groups line up with the variable names. A template that Add refuses
 * leaves the table as it was. Find drops the query and tries the entries in the order they were
 * added, so an earlier route wins over a later one that would also match.
 */
#include <regex>

#include "common/protocol/http.h"
#include "common/runtime/format.h"

namespace vmwp::protocol {

struct Router::Entry {
  size_t id = 0;
  std::string literal;           // the template itself when it has no variables
  bool has_vars = false;
  std::regex re;                 // anchored expression of a template with variables
  std::vector<std::string> names;  // variable names, in group order
};

// Defaulted here, below Entry's definition, because destroying or moving the stored entries needs
// the complete type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

std::string EscapeRegex(std::string_view s) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// True when the expression holds a capturing group (an unescaped "(" outside a class that is
// not followed by "?").
bool HasCapturingGroup(std::string_view re) {
  bool in_class = false;
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    if (c == '\\') {
      // Skips the escaped character, so "\(" is not taken for a group and "\[" does not open a
      // class.
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') in_class = true;
    else if (c == '(' && (i + 1 >= re.size() || re[i + 1] != '?')) return true;
  }
  return false;
}

}  // namespace

// For example, "/v1/{id}/x" becomes "^\/v1\/([^/]+)\/x$" with names {"id"}.
Error Router::Add(std::string_view tmpl, size_t id) {
  Entry e;
  e.id = id;
  e.literal = std::string(tmpl);
  if (tmpl.find('{') == std::string_view::npos && tmpl.find('}') == std::string_view::npos) {
    entries_.push_back(std::move(e));
    return {};
  }
  e.has_vars = true;
  std::string pattern = "^";
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      if (tmpl.find('}', i) != std::string_view::npos) return Errorf("unbalanced braces in route %q", tmpl);
      pattern += EscapeRegex(tmpl.substr(i));
      break;
    }
    if (tmpl.substr(i, open - i).find('}') != std::string_view::npos)
      return Errorf("unbalanced braces in route %q", tmpl);
    pattern += EscapeRegex(tmpl.substr(i, open - i));
    // The variable ends at the brace that balances the opening one (expressions may hold {m,n}).
    size_t depth = 0, close = open;
    // For "{n:[0-9]{2,4}}" the depth runs 1, 2, 1, 0, so the variable text is "n:[0-9]{2,4}".
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      else if (tmpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tmpl.size()) return Errorf("unbalanced braces in route %q", tmpl);
    std::string_view var = tmpl.substr(open + 1, close - open - 1);
    // Only the first colon separates name from expression; later ones, as in "(?:a|b)", belong to
    // the expression.
    size_t colon = var.find(':');
    std::string_view name = var.substr(0, colon);
    std::string_view expr = colon == std::string_view::npos ? std::string_view("[^/]+") : var.substr(colon + 1);
    if (name.empty() || expr.empty()) return Errorf("missing name or pattern in route %q", tmpl);
    // A group inside the expression would shift the numbering that Find relies on to pair group k
    // + 1 with names[k].
    if (HasCapturingGroup(expr))
      return Errorf("route %s contains capture groups in its regexp. Only non-capturing groups are accepted: "
                    "e.g. (?:pattern) instead of (pattern)", tmpl);
    pattern += "(" + std::string(expr) + ")";
    e.names.emplace_back(name);
    i = close + 1;
  }
  pattern += "$";
  try {
    e.re = std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& ex) {
    return Errorf("invalid pattern in route %q: %s", tmpl, ex.what());
  }
  entries_.push_back(std::move(e));
  return {};
}

std::optional<Router::Match> Router::Find(std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& e : entries_) {
    if (!e.has_vars) {
      // An entry with an empty template never matches, not even an empty path.
      if (!e.literal.empty() && e.literal == path) return Match{e.id, {}};
      continue;
    }
    // The regex engine recurses per byte: keep its input short.
    if (path.size() > kMaxMatchPath) continue;
    std::match_results<std::string_view::const_iterator> m;
    bool ok = false;
    try {
      ok = std::regex_match(path.begin(), path.end(), m, e.re);
    } catch (const std::regex_error&) {
      ok = false;  // too complex for this input: no match
    }
    if (!ok) continue;
    Match out{e.id, {}};
    // Group 0 is the whole match, so variables start at 1. A name used twice keeps the value of
    // its later group.
    for (size_t k = 0; k < e.names.size() && k + 1 < m.size(); ++k) out.vars[e.names[k]] = m[k + 1].str();
    return out;
  }
  return std::nullopt;
}

}  // namespace vmwp::protocol
