/*
 * Parses the embedded action table once, on first use, and answers lookups from the result. If the
 * table cannot be parsed, the vocabulary stays empty and both lookups return false for every name.
 */
#include "desktop/vocabulary.h"

#include "core/json.h"
#include "desktop/document.h"

namespace murvane::desktop {

namespace {

// A value that is not an array gives an empty set, and entries that are not strings are skipped.
std::set<std::string, std::less<>> names(const OrderedJson& list) {
  std::set<std::string, std::less<>> out;
  if (!list.is_array()) return out;
  for (const auto& n : list) {
    if (n.is_string()) out.insert(n.get<std::string>());
  }
  return out;
}

vocabulary readVocabulary() {
  vocabulary v;
  auto table = ParseJson(embeddedActions());
  if (!table || !table->is_object()) return v;  // the build embeds a table its test reads
  const OrderedJson& sets = (*table)["sets"];
  for (const auto& [name, entry] : (*table)["actions"].items()) {
    actionEntry a;
    for (const auto& f : entry.value("fields", OrderedJson::array())) {
      if (!f.is_string()) continue;
      std::string field = f.get<std::string>();
      // A set name is replaced in place by the set's fields, so the order is kept; "@" with an
      // unknown name stays as an ordinary field.
      if (!field.empty() && field[0] == '@' && sets.contains(field.substr(1))) {
        for (const auto& g : sets[field.substr(1)]) a.fields.push_back(g.get<std::string>());
      } else {
        a.fields.push_back(field);
      }
    }
    a.answer = entry.value("answer", "");
    a.toast = entry.value("toast", "");
    v.actions.emplace(name, std::move(a));
  }
  v.window = names((*table)["window"]);
  v.inOrder = names((*table)["inOrder"]);
  v.refused = names((*table)["refused"]);
  v.neverSent = names((*table)["neverSent"]);
  return v;
}

}  // namespace

const vocabulary& desktopVocabulary() {
  // Initialised once even when several threads arrive together, and only read afterwards.
  static const vocabulary v = readVocabulary();
  return v;
}

bool servedInOrder(std::string_view action) {
  const auto& s = desktopVocabulary().inOrder;
  // The set's std::less<> lets find take the string_view without building a string.
  return s.find(action) != s.end();
}

bool windowAction(std::string_view action) {
  const auto& s = desktopVocabulary().window;
  return s.find(action) != s.end();
}

}  // namespace murvane::desktop
