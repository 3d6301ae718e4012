#pragma once
// Internal: commands whose arguments are bound to the fields of their
// record, so that one declaration per argument gives the parser, both help
// texts, `schema`, the completions and the field the value lands in.
//
//   Form<args::cite::Link> link_cmd() {
//     using Record = args::cite::Link;
//     return Form<Record>("link", "Attach a PDF to an existing entry")
//         .arg(positional(FIELD(key)).req())
//         .arg(option(FIELD(pdf)).req())
//         .arg(flag(FIELD(force)).about("Overwrite an existing linked PDF rather than erroring"));
//   }
//
// FIELD(force) stands for `&Record::force, "force"`: the member and the
// argument's identifier come from one token, so an argument exists only for
// a field the record has and under that field's name; a misspelt one does
// not compile. The field's type says what the argument takes:
//   bool                      a flag (declared with flag())
//   std::string, Path         text; a path keeps its bytes and is never empty
//   std::uint64_t, uint32_t   decimal digits that fit the type
//   float                     a number read to the nearest float
//   std::optional<T>          one of the above, absent when not given
//   std::vector<T>            text or paths, every occurrence in order
//   an enum                   one of a fixed set of words (declared with choice())
// A field that is neither optional, a list nor a flag is either required
// (req()) or defaulted, and its default is the record's own: the help shows
// it and the parser fills it in, so the two never disagree. An argument that
// needs, excludes or stands in for another names it by FIELD as well:
//   flag(FIELD(mark_mismatch)).needs(FIELD(artefacts))
//
// A level whose record holds the chosen subcommand as a variant lists its
// subcommands with subcommands(): one Alternative per alternative of the
// variant, in the variant's order, which is also help order.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli/grammar/parser.hpp"
#include "cli/grammar/spec.hpp"

#define FIELD(member) &Record::member, #member

namespace tamrow::cli::grammar {

// Why a parsed level cannot be read into its record. The parser never hands
// over such a level; these are the errors of a table and a reader that
// disagree, or of a level built by hand.
using ReadError = std::string;

// One bound argument seen from the record of the level that holds it (or of
// a level above): the command names that lead to it from there, its
// identifier, and whether `with` differs from `without` in its field and in
// nothing else (nullopt when either holds another subcommand's record).
template <class R>
struct Probe {
  std::vector<std::string> path;
  std::string id;
  std::function<std::optional<bool>(const R& without, const R& with)> changes_only_it;
};

namespace bound {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// What one value of a field's scalar type is on the command line.
template <class T>
struct Value;
template <>
struct Value<std::string> {
  static constexpr ValueKind kind = ValueKind::Text;
  static std::optional<std::string> read(const Matches& m, std::string_view id) { return m.opt_text(id); }
  static std::string text(const std::string& v) { return v; }
};
template <>
struct Value<std::filesystem::path> {
  static constexpr ValueKind kind = ValueKind::Path;
  static std::optional<std::filesystem::path> read(const Matches& m, std::string_view id) { return m.opt_path(id); }
  static std::string text(const std::filesystem::path& v) { return v.string(); }
};
template <>
struct Value<std::uint64_t> {
  static constexpr ValueKind kind = ValueKind::U64;
  static std::optional<std::uint64_t> read(const Matches& m, std::string_view id) { return m.opt_u64(id); }
  static std::string text(std::uint64_t v) { return std::to_string(v); }
};
template <>
struct Value<std::uint32_t> {
  static constexpr ValueKind kind = ValueKind::U32;
  static std::optional<std::uint32_t> read(const Matches& m, std::string_view id) { return m.opt_u32(id); }
  static std::string text(std::uint32_t v) { return std::to_string(v); }
};
template <>
struct Value<float> {
  static constexpr ValueKind kind = ValueKind::F32;
  static std::optional<float> read(const Matches& m, std::string_view id) { return m.opt_f32(id); }
  static std::string text(float v) {
    std::array<char, 32> buf{};
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    return std::string(buf.data(), end);
  }
};

// The scalar behind an optional or a list, or the field's own type.
template <class M>
struct Element {
  using type = M;
};
template <class T>
struct Element<std::optional<T>> {
  using type = T;
};
template <class T>
struct Element<std::vector<T>> {
  using type = T;
};

// Whether the field takes its default from the record when not required.
template <class M>
inline constexpr bool kDefaulted = !std::is_same_v<M, bool> && !IsOptional<M>::value && !IsVector<M>::value;

inline ReadError missing(const Arg& a) { return "the following required argument was not provided: " + a.id; }

// The index of T among the alternatives of the variant V.
template <class T, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
  constexpr bool same[] = {std::is_same_v<T, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (same[i]) return i;
  return sizeof...(Ts);
}
template <class V, class T>
inline constexpr std::size_t kIndexIn = index_in<T>(static_cast<const V*>(nullptr));

// Whether `with` differs from `without` in the field at `member` and in
// nothing else, the field itself judged by `field_check`.
template <class R, class M, class Check>
std::optional<bool> differs_only_at(M R::*member, const R& without, const R& with, const Check& field_check) {
  std::optional<bool> inner = field_check(without.*member, with.*member);
  if (!inner || !*inner) return inner;
  R rest = with;
  rest.*member = without.*member;
  return rest == without;
}

}  // namespace bound

// An argument and the field of record R that it fills.
template <class R, class M>
struct Field {
  M R::*member;
  Arg arg;
  std::vector<std::pair<std::string, M>> words;  // an enum's words and values

  Field&& about(std::string h) && {
    std::move(arg).about(std::move(h));
    return std::move(*this);
  }
  Field&& named(std::string v) && {
    std::move(arg).named(std::move(v));
    return std::move(*this);
  }
  Field&& req() && {
    std::move(arg).req();
    return std::move(*this);
  }
  Field&& glob() && {
    std::move(arg).glob();
    return std::move(*this);
  }
  Field&& letter(char c) && {
    std::move(arg).letter(c);
    return std::move(*this);
  }
  Field&& hide() && {
    std::move(arg).hide();
    return std::move(*this);
  }
  Field&& long_about(std::string h) && {
    std::move(arg).long_about(std::move(h));
    return std::move(*this);
  }
  // A list whose every value is further split at `d`.
  Field&& split_at(char d) && {
    static_assert(bound::IsVector<M>::value, "only a list splits its values");
    std::move(arg).split_at(d);
    return std::move(*this);
  }
  // An unlisted word that stands for one of a choice's words.
  Field&& value_alias(std::string alias, std::string target) && {
    static_assert(std::is_enum_v<M>, "only a choice has words to alias");
    std::move(arg).value_alias(std::move(alias), std::move(target));
    return std::move(*this);
  }
  Field&& share_global() && {
    std::move(arg).share_global();
    return std::move(*this);
  }
  // Relations to another field's argument, named by FIELD like this one's.
  template <class M2>
  Field&& needs(M2 R::*, std::string other) && {
    arg.relations.emplace_back(Relation::Requires, std::move(other));
    return std::move(*this);
  }
  template <class M2>
  Field&& conflicts_with(M2 R::*, std::string other) && {
    arg.relations.emplace_back(Relation::ConflictsWith, std::move(other));
    return std::move(*this);
  }
  template <class M2>
  Field&& required_unless(M2 R::*, std::string other) && {
    arg.relations.emplace_back(Relation::RequiredUnless, std::move(other));
    return std::move(*this);
  }
};

namespace bound {

template <class R, class M>
Field<R, M> shaped(M R::*member, Arg a) {
  static_assert(!std::is_same_v<M, bool>, "a bool field is a flag: declare it with flag()");
  static_assert(!std::is_enum_v<M>, "an enum field is a choice: declare it with choice()");
  using E = typename Element<M>::type;
  static_assert(!IsVector<M>::value || std::is_same_v<E, std::string> || std::is_same_v<E, std::filesystem::path>,
                "a list field holds text or paths");
  a.kind = Value<E>::kind;
  if constexpr (IsVector<M>::value) a.action = ArgAction::Append;
  return Field<R, M>{member, std::move(a), {}};
}

}  // namespace bound

// `--id-with-hyphens <ID>` filling the field `id`.
template <class R, class M>
Field<R, M> option(M R::*member, std::string id) {
  return bound::shaped(member, option(std::move(id)));
}

// `<ID>`, filled in declaration order.
template <class R, class M>
Field<R, M> positional(M R::*member, std::string id) {
  return bound::shaped(member, positional(std::move(id)));
}

// `--id-with-hyphens`, setting a bool field.
template <class R>
Field<R, bool> flag(bool R::*member, std::string id) {
  return Field<R, bool>{member, flag(std::move(id)), {}};
}

// `--id-with-hyphens <ID>` taking one of `words`, each standing for a value
// of the enum field; help lists them in this order.
template <class R, class M>
Field<R, M> choice(M R::*member, std::string id, std::vector<std::pair<std::string, M>> words) {
  static_assert(std::is_enum_v<M>, "choice() fills an enum field");
  std::vector<std::string> listed;
  for (const auto& w : words) listed.push_back(w.first);
  return Field<R, M>{member, option(std::move(id)).one_of(std::move(listed)), std::move(words)};
}

// `<ID>` taking one of `words`, like choice().
template <class R, class M>
Field<R, M> positional_choice(M R::*member, std::string id, std::vector<std::pair<std::string, M>> words) {
  static_assert(std::is_enum_v<M>, "positional_choice() fills an enum field");
  std::vector<std::string> listed;
  for (const auto& w : words) listed.push_back(w.first);
  return Field<R, M>{member, positional(std::move(id)).one_of(std::move(listed)), std::move(words)};
}

template <class V>
struct Alternative;
template <class V, std::size_t N>
tl::expected<V, ReadError> read_chosen(const Matches& m, const Alternative<V> (&alts)[N]);

// A command with its arguments bound to the fields of R.
template <class R>
class Form {
 public:
  using Record = R;

  Form(std::string name, std::string about) : command_(command(std::move(name), std::move(about))) {
    // Most commands take fewer; the table is built on every run.
    command_.args.reserve(8);
    steps_.reserve(8);
  }

  template <class M>
  Form&& arg(Field<R, M> f) && {
    if constexpr (bound::kDefaulted<M>) {
      if (!f.arg.required) f.arg.default_value = default_text(f);
    } else if constexpr (std::is_same_v<M, bool>) {
      // A flag whose field starts true; help shows the default it cannot leave.
      if (R{}.*f.member) f.arg.default_value = "true";
    }
    steps_.push_back(Step{reader(f), probe(f)});
    command_.args.push_back(std::move(f.arg));
    return std::move(*this);
  }

  Form&& long_text(std::string t) && {
    command_.long_about = std::move(t);
    return std::move(*this);
  }

  // The subcommands of this level, one per alternative of the variant at
  // `member`; one of them is required.
  template <class V, std::size_t N>
  Form&& subcommands(V R::*member, const Alternative<V> (&alts)[N]) && {
    static_assert(N == std::variant_size_v<V>, "one subcommand per alternative");
    std::move(command_).needs_subcommand();
    subs_ = [member, &alts](Command* built, std::vector<Probe<R>>* probes) {
      for (const Alternative<V>& alt : alts) {
        if (built) built->subcommands.push_back(alt.build());
        if (probes) {
          for (Probe<V>& p : alt.probes())
            probes->push_back(Probe<R>{std::move(p.path), std::move(p.id),
                                       [member, check = std::move(p.changes_only_it)](const R& a, const R& b) {
                                         return bound::differs_only_at(member, a, b, check);
                                       }});
        }
      }
    };
    read_sub_ = [member, &alts](R& record, const Matches& m) -> std::optional<ReadError> {
      auto v = read_chosen(m, alts);
      if (!v) return v.error();
      record.*member = std::move(*v);
      return std::nullopt;
    };
    return std::move(*this);
  }

  // The subcommands of a level whose record is the chosen subcommand's
  // variant itself; one of them is required.
  template <std::size_t N>
  Form&& subcommands(const Alternative<R> (&alts)[N]) && {
    static_assert(N == std::variant_size_v<R>, "one subcommand per alternative");
    std::move(command_).needs_subcommand();
    subs_ = [&alts](Command* built, std::vector<Probe<R>>* probes) {
      for (const Alternative<R>& alt : alts) {
        if (built) built->subcommands.push_back(alt.build());
        if (probes)
          for (Probe<R>& p : alt.probes()) probes->push_back(std::move(p));
      }
    };
    read_sub_ = [&alts](R& record, const Matches& m) -> std::optional<ReadError> {
      auto v = read_chosen(m, alts);
      if (!v) return v.error();
      record = std::move(*v);
      return std::nullopt;
    };
    return std::move(*this);
  }

  // The subcommands of a level that may also run without one: the field at
  // `member` stays empty then.
  template <class V, std::size_t N>
  Form&& optional_subcommands(std::optional<V> R::*member, const Alternative<V> (&alts)[N]) && {
    static_assert(N == std::variant_size_v<V>, "one subcommand per alternative");
    subs_ = [member, &alts](Command* built, std::vector<Probe<R>>* probes) {
      for (const Alternative<V>& alt : alts) {
        if (built) built->subcommands.push_back(alt.build());
        if (probes) {
          for (Probe<V>& p : alt.probes())
            probes->push_back(Probe<R>{
                std::move(p.path), std::move(p.id),
                [member, check = std::move(p.changes_only_it)](const R& a, const R& b) {
                  return bound::differs_only_at(
                      member, a, b, [&check](const std::optional<V>& x, const std::optional<V>& y) {
                        return x && y ? check(*x, *y) : std::nullopt;
                      });
                }});
        }
      }
    };
    read_sub_ = [member, &alts](R& record, const Matches& m) -> std::optional<ReadError> {
      if (!m.subcommand()) return std::nullopt;
      auto v = read_chosen(m, alts);
      if (!v) return v.error();
      record.*member = std::move(*v);
      return std::nullopt;
    };
    return std::move(*this);
  }

  const std::string& name() const { return command_.name; }

  // The command with its subcommands, for the table.
  Command build() && {
    Command c = std::move(command_);
    if (subs_) subs_(&c, nullptr);
    return c;
  }

  // The record of a parsed level of this command. Builds nothing below the
  // chosen subcommand.
  tl::expected<R, ReadError> read(const Matches& m) const {
    R record{};
    for (std::size_t i = 0; i < steps_.size(); ++i)
      if (auto e = steps_[i].read(record, m, command_.args[i])) return tl::unexpected(std::move(*e));
    if (read_sub_)
      if (auto e = read_sub_(record, m)) return tl::unexpected(std::move(*e));
    return record;
  }

  // Every bound argument of this level and of the levels below it.
  std::vector<Probe<R>> probes() const {
    std::vector<Probe<R>> out;
    for (std::size_t i = 0; i < steps_.size(); ++i) out.push_back(Probe<R>{{}, command_.args[i].id, steps_[i].probe});
    if (subs_) subs_(nullptr, &out);
    return out;
  }

 private:
  struct Step {
    std::function<std::optional<ReadError>(R&, const Matches&, const Arg&)> read;
    std::function<std::optional<bool>(const R&, const R&)> probe;
  };

  template <class M>
  static std::string default_text(const Field<R, M>& f) {
    const M fallback = R{}.*f.member;
    if constexpr (std::is_enum_v<M>) {
      for (const auto& [word, value] : f.words)
        if (value == fallback) return word;
      return {};  // no word for the default: the reading reports the field missing
    } else {
      return bound::Value<M>::text(fallback);
    }
  }

  template <class M>
  static std::function<std::optional<ReadError>(R&, const Matches&, const Arg&)> reader(const Field<R, M>& f) {
    M R::*member = f.member;
    if constexpr (std::is_same_v<M, bool>) {
      return [member](R& r, const Matches& m, const Arg& a) -> std::optional<ReadError> {
        r.*member = m.flag(a.id);
        return std::nullopt;
      };
    } else if constexpr (std::is_enum_v<M>) {
      return [member, words = f.words](R& r, const Matches& m, const Arg& a) -> std::optional<ReadError> {
        if (!m.opt_text(a.id)) return bound::missing(a);
        const std::string word = m.choice(a.id);
        for (const auto& [w, value] : words)
          if (w == word) {
            r.*member = value;
            return std::nullopt;
          }
        return "the value '" + word + "' of '" + a.id + "' is none of its choices";
      };
    } else if constexpr (bound::IsOptional<M>::value) {
      return [member](R& r, const Matches& m, const Arg& a) -> std::optional<ReadError> {
        r.*member = bound::Value<typename M::value_type>::read(m, a.id);
        return std::nullopt;
      };
    } else if constexpr (bound::IsVector<M>::value) {
      return [member](R& r, const Matches& m, const Arg& a) -> std::optional<ReadError> {
        M values;
        for (std::string& v : m.texts(a.id)) values.emplace_back(std::move(v));
        // A required list with nothing in it never got its value.
        if (a.required && values.empty()) return bound::missing(a);
        r.*member = std::move(values);
        return std::nullopt;
      };
    } else {
      return [member](R& r, const Matches& m, const Arg& a) -> std::optional<ReadError> {
        auto v = bound::Value<M>::read(m, a.id);
        if (!v) return bound::missing(a);
        r.*member = std::move(*v);
        return std::nullopt;
      };
    }
  }

  template <class M>
  static std::function<std::optional<bool>(const R&, const R&)> probe(const Field<R, M>& f) {
    return [member = f.member](const R& a, const R& b) {
      return bound::differs_only_at(member, a, b, [](const M& x, const M& y) { return std::optional<bool>(x != y); });
    };
  }

  Command command_;
  std::vector<Step> steps_;  // one per bound argument, in the order of command_.args
  std::function<void(Command*, std::vector<Probe<R>>*)> subs_;
  std::function<std::optional<ReadError>(R&, const Matches&)> read_sub_;
};

// One subcommand of a level whose record holds the chosen one in the
// variant V: the command's table, its reading, and its bound arguments.
template <class V>
struct Alternative {
  std::size_t index;  // of its record among V's alternatives
  Command (*build)();
  tl::expected<V, ReadError> (*read)(const Matches&);
  std::vector<Probe<V>> (*probes)();
};

// The alternative whose form `make()` returns.
template <class V, auto make>
constexpr Alternative<V> alternative() {
  using R = typename decltype(make())::Record;
  static_assert(bound::kIndexIn<V, R> < std::variant_size_v<V>, "the form's record is no alternative of the variant");
  return Alternative<V>{
      bound::kIndexIn<V, R>,
      [] { return make().build(); },
      [](const Matches& m) -> tl::expected<V, ReadError> {
        auto r = make().read(m);
        if (!r) return tl::unexpected(std::move(r.error()));
        return V{std::in_place_type<R>, std::move(*r)};
      },
      [] {
        auto form = make();
        std::vector<Probe<V>> out;
        for (Probe<R>& p : form.probes()) {
          p.path.insert(p.path.begin(), form.name());
          out.push_back(Probe<V>{std::move(p.path), std::move(p.id),
                                 [check = std::move(p.changes_only_it)](const V& a, const V& b) -> std::optional<bool> {
                                   const R* ra = std::get_if<R>(&a);
                                   const R* rb = std::get_if<R>(&b);
                                   if (!ra || !rb) return std::nullopt;
                                   return check(*ra, *rb);
                                 }});
        }
        return out;
      }};
}

// Whether the alternatives list V's alternatives once each, in its order.
template <class V, std::size_t N>
constexpr bool in_variant_order(const Alternative<V> (&alts)[N]) {
  if (N != std::variant_size_v<V>) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (alts[i].index != i) return false;
  return true;
}

// The record of the chosen subcommand of `m`, whose subcommands were built
// from `alts` in order.
template <class V, std::size_t N>
tl::expected<V, ReadError> read_chosen(const Matches& m, const Alternative<V> (&alts)[N]) {
  const Matches* sub = m.subcommand();
  if (!sub) return tl::unexpected(ReadError("a subcommand is required but one was not provided"));
  const std::string& name = m.subcommand_name();
  const auto& built = m.command().subcommands;
  for (std::size_t i = 0; i < N && i < built.size(); ++i)
    if (built[i].name == name) return alts[i].read(*sub);
  return tl::unexpected("the subcommand '" + name + "' wasn't recognized");
}

}  // namespace tamrow::cli::grammar
