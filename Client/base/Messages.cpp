/*
 * Holds the numbered texts in one static table, a map from number to text built on first use, and
 * a small formatter for their placeholders. LoadStr looks a number up in the map, and FmtLoadStr
 * passes that entry through Format. Format walks the pattern once, reads each placeholder with
 * ReadConversion, takes the next argument through ArgText or ArgInt and pads it with Padded.
 * MessageNumbers lists the table's numbers, and LoadTextResource copies one of two linked byte
 * resources into a string.
 */
#include "base/Messages.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/Text.h"

// Byte arrays with separate lengths; LoadTextResource copies exactly _size bytes, so neither array
// needs a terminating zero.
extern const unsigned char kovrax_res_Error500[];
extern const std::size_t kovrax_res_Error500_size;
extern const unsigned char kovrax_res_Error404[];
extern const std::size_t kovrax_res_Error404_size;

namespace kovrax {
namespace {

// One row of kTable; text points at a string literal, so the string_views built from it stay valid
// for the whole run.
struct Entry {
  int number;
  const char* text;
};

// Failures 1001-1064, progress 2001-2010 (proxy discovery's log 2011-2028, the start's 2050 on),
// built-in defaults 3001-3018, prompts 4001 on (UTF-8).
// Failures 1001-1064 (and 1070 on), progress 2001-2010 (proxy discovery's log 2011-2028, the
// proxy script program's 2044-2045), built-in defaults
// 3001-3018, prompts 4001 on (UTF-8).
constexpr Entry kTable[] = {
    {1001, "Ciljni računalnik zavrnil povezavo, ali pa ni dosegljiv"},
    {1002, "Proxy zavrnil povezavo, ali pa ni dosegljiv"},
    {1003, "Delovna nit prekinjena predčasno"},
    {1004, "Javni in zasebni ključ se ne ujemata"},
    {1005, "Kriptografski podatki o uporabniku niso znani"},
    {1006, "Napačen naslov strežnika"},
    {1007, "Napaka pri branju PKCS#7 zapisa"},
    {1008, "Napaka pri dodeljevanju pomnilnika"},
    {1009, "Napaka pri dostopu do hrambe korenskih digitalnih potrdil"},
    {1010, "Napaka pri dostopu do hrambe uporabnikovih digitalnih potrdil"},
    {1011, "Napaka pri dostopu do uporabnikovega digitalnega potrdila"},
    {1012, "Napaka pri dostopu do zasebnega ključa"},
    {1013, "Napaka pri izbiranju digitalnega potrdila"},
    {1014, "Napaka pri klicu funkcije %s()"},
    {1015, "Napaka pri podpisovanju podatkov"},
    {1016, "Napaka pri potrjevanju različice programa"},
    {1017, "Napaka pri pošiljanju različice programa"},
    {1018, "Napaka pri prenosu podatkov"},
    {1019, "Napaka pri preverjanju prejetega podpisa"},
    {1020, "Napaka pri sprejemanju PKCS#7 zapisa"},
    {1021, "Napaka pri usklajevanju parametrov povezave"},
    {1022, "Napačen naslov proxy strežnika"},
    {1023, "Napačen odgovor strežnika"},
    {1024, "Napačen port"},
    {1025, "Napačen čas (%s < %s < %s)"},
    {1026, "Napačna dolžina zahtevka"},
    {1027, "Napačna različica strežniškega programa"},
    {1028, "Ne morem dostopati do digitalnega potrdila"},
    {1029, "Ne morem prebrati digitalnega potrdila"},
    {1030, "Ne morem prebrati HTTP zaglavja"},
    {1031, "Ne morem prebrati podatkov"},
    {1032, "Ne morem prebrati strežnikovega digitalnega potrdila"},
    {1033, "Ne morem zagnati delovne niti"},
    {1034, "Ne najdem podpisnikovega digitalnega potrdila"},
    {1035, "Nič še ni bilo poslano"},
    {1036, "Napaka pri podpisovanju datoteke \"%s\""},
    {1037, "Podpisnik in sogovornik se ne ujemata"},
    {1038, "Pri ukazu \"RSG\" manjka ime datoteke"},
    {1039, "Pri ukazu \"SIG\" manjkajo podatki"},
    {1040, "Proxy zavrnil povezavo"},
    {1041, "Strežnik prekinil povezavo"},
    {1042, "Uporabnik ni avtoriziran za dostop do strežnika"},
    {1043, "Uporabnikovo digitalno potrdilo ni veljavno"},
    {1044, "Kritična napaka vrste \"%s\""},
    {1045, "Port %s je že v uporabi"},
    {1046, "Vsi dinamični porti so že v uporabi"},
    {1047, "SSL ni bil pravilno končan"},
    {1048, "Napačna oblika zahtevka"},
    {1049, "Strežnik ni poslal zahtevanih podatkov"},
    {1050, "Napačen profil"},
    {1051, "Strežnikovo potrdilo ni veljavno"},
    {1052, "Povratnica ni več na voljo"},
    {1053, "Napačen ukaz"},
    {1054, "Napačen URL"},
    {1055, "Glasovnice ni mogoče poslati na ta strežnik"},
    {1056, "OkURL in ErrURL morata kazati na strežnik Kovra"},
    {1057, "Samo HTTPS"},
    {1058, "Napačen parameter Server"},
    {1059, "Glasovnica vsebuje rezervirano polje Kovra-Streznik ali Kovra-Profil"},
    {1060, "Povratnica je starejša od glasovnice"},
    {1061, "Noben overitelj iz parametra CA ni dovoljen"},
    {1062, "Napačen naslov za preusmeritev"},
    {1063, "Ne morem zagnati delovne niti: modula PKCS#11 \"%s\" ni mogoče naložiti (%s)"},
    {1064, "PIN žetona \"%s\" je zaklenjen"},
    {1070, "Strežnik ni odgovoril v %d s"},
    {1071, "Strežnik ni končal odgovora v %d s"},
    {1072, "Zaglavje odgovora strežnika ima več kot %d vrstic"},
    {1073, "Glasovnico lahko pošlje le stran volilne storitve"},
    {1074, "Zahtevek za tuje ime gostitelja je zavrnjen"},
    {1075, "Brskalnik je prekinil povezavo, glasovnica ni bila podpisana"},
    {1076, "Povezava uporabnika %s je zavrnjena"},
    {1080, "Žeton \"%s\" ni sprejel PIN-a"},
    {1082, "Žetona \"%s\" ni več v čitalniku"},
    {2001, "Čakam na zahtevek ..."},
    {2002, "Pošiljam podatke ..."},
    {2003, "Povezujem se na naslov %s ..."},
    {2004, "Uporabljam HTTPS proxy %s ..."},
    {2005, "Uporabljam SOCKS proxy %s ..."},
    {2006, "Povezan na naslov %s"},
    {2007, "Čakam na potrditev prenosa ..."},
    {2008, "Preverjam odgovor ..."},
    {2009, "Podatki uspešno prenešeni"},
    {2010, "Sprejemam \"%s\" ..."},
    // Proxy discovery's log: the way, the proxy, the source and, for a failure, why.
    {2011, "Proxy: neposredna povezava (%s)"},
    {2012, "Proxy: neposredna povezava (%s: %s)"},
    {2013, "Proxy: HTTPS proxy %s (%s)"},
    {2014, "Proxy: SOCKS proxy %s (%s)"},
    {2015, "nastavitve programa"},
    {2016, "nastavitve GNOME"},
    {2017, "nastavitve KDE"},
    {2018, "spremenljivke okolja"},
    {2019, "skript %s"},
    {2020, "samodejno zaznani skript %s"},
    {2021, "samodejno zaznavanje"},
    {2022, "ni nastavitev"},
    {2023, "skripta ni bilo mogoče najti"},
    {2024, "prenos skripta ni uspel"},
    {2025, "napaka v skriptu"},
    {2026, "skript je presegel časovno omejitev"},
    {2027, "nastavitev ni bilo mogoče prebrati"},
    {2028, "Skript: %s"},
    // The way to the ballot server.
    {2040, "Zahtevana zaščita povezave (%s) je prešibka: uporabljam TLS 1.2 ali novejši, raven varnosti 2"},
    {2041, "Strežnik je končal povezavo brez zaključka SSL, po celem in preverjenem odgovoru"},
    {2042, "Strežnik %s: povezan na naslov %s"},
    {2043, "Proxy %s: povezan na naslov %s"},
    // The proxy script's program.
    {2044, "Skript: preveč poizvedb imen (največ %s), nadaljnje niso uspele"},
    {2045, "Programa za skripte proxy ni mogoče zagnati (%s)"},
    {2050, "Program teče s povišanimi pravicami, zato ne upošteva uporabnikovih nastavitev %s"},
    {3001, "81"},
    {3005, "Kovra_V3.0"},
    {3008, "u3a4979b4,ub82071fa,ud3c6c554,s97df913d,scabd2a79"},
    {3010, "Kovra"},
    {3011, "TLSv12"},
    {3014, "30"},
    {3015, "3"},
    {3017, "1"},
    {3018, "Melsa, d.o.o."},
    {4001, "Napačen PIN. Poskusite znova."},
    {4002, "Pozor: za vnos PIN-a je ostalo le še nekaj poskusov."},
    {4003, "Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil."},
    {4004, "Vnesite PIN na tipkovnici čitalnika kartic."},
    {4005, "PIN za žeton \"%s\": "},
    {4006, "PIN za žeton \"%s\" (%s): "},
    {4007, "Vnos PIN"},
    {4008,
     "Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali "
     "ključek v čitalnik: seznam se bo osvežil sam."},
    {4009, "Potrdilo še ne velja"},
    {4010, "Potrdilo je poteklo"},
    {4011, "Podpis zahteva stran %s za strežnik %s"},
    {4030, "Podpisovanje preklicano"},
    {4031, "Nameščam '%s' digitalno potrdilo"},
    {4032, "Obvestilo"},
    {4033, "%s:%d: nepravilna vrstica je prezrta"},
    {4034, "%s:%d: neznana nastavitev \"%s\" je prezrta"},
};

// Builds the map once, on the first call, through a function-local static, whose initialisation
// C++ guarantees to run once even when threads race. If a number appeared twice in kTable, emplace
// would keep its first text.
const std::unordered_map<int, std::string_view>& Table() {
  static const std::unordered_map<int, std::string_view> table = [] {
    std::unordered_map<int, std::string_view> t;
    for (const Entry& e : kTable) t.emplace(e.number, e.text);
    return t;
  }();
  return table;
}

// Returns the i-th argument as text: empty when no such argument exists, and an integer argument
// in decimal, so {42LL} gives "42".
std::string ArgText(const FmtArgs& args, size_t i) {
  if (i >= args.size()) return {};
  if (auto s = std::get_if<std::string>(&args[i])) return *s;
  return std::to_string(std::get<long long>(args[i]));
}

// A text given for "%d" counts by the number it starts with; 0 when it starts with none.
long long ArgInt(const FmtArgs& args, size_t i) {
  if (i >= args.size()) return 0;
  if (auto n = std::get_if<long long>(&args[i])) return *n;
  const std::string_view digits = text::IntegerPrefix(std::get<std::string>(args[i]).c_str());
  // A text with no leading integer, or one that does not parse within the long long range, counts
  // as 0.
  return text::ParseInteger(digits, LLONG_MIN, LLONG_MAX).value_or(0);
}

// "[-0][width](s|d)" after a "%": type 0 when no known conversion letter ends it at `end`.
struct Conversion {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  char type = 0;
  size_t end = 0;
};

// j is the index just after '%'. For "%-5s" the flag loop sets left, the digit loop reads width 5,
// and end is left on the 's'. For "%05d" the first '0' is taken as the zero flag, then 5 is the
// width.
Conversion ReadConversion(const std::string& pattern, size_t j) {
  Conversion c;
  for (; j < pattern.size() && (pattern[j] == '-' || pattern[j] == '0'); ++j)
    (pattern[j] == '-' ? c.left : c.zero) = true;
  for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j) c.width = c.width * 10 + (pattern[j] - '0');
  // end points at the character after the digits, which is the conversion letter when there is
  // one, not past it; Format relies on this when it moves its index.
  c.end = j;
  if (j < pattern.size() && (pattern[j] == 's' || pattern[j] == 'd')) c.type = pattern[j];
  return c;
}

// Zeros only for a right-aligned "%0Nd"; blanks otherwise.
std::string Padded(std::string piece, const Conversion& c) {
  // A piece already at least as wide as the field is returned whole; widths only pad and never
  // cut.
  if (piece.size() >= c.width) return piece;
  // For "%03d" with 7, the pad is two '0's and the result is "007". For "%-3d" the pad is blanks,
  // giving "7  ", and "%05s" pads with blanks too.
  const std::string pad(c.width - piece.size(), (c.zero && !c.left && c.type == 'd') ? '0' : ' ');
  return c.left ? piece + pad : pad + piece;
}

}  // namespace

std::string LoadStr(int number) {
  auto it = Table().find(number);
  // Both lookups use the same static map, so comparing with its end() is valid.
  return it == Table().end() ? std::string() : std::string(it->second);
}

std::string FmtLoadStr(int number, const FmtArgs& args) { return Format(LoadStr(number), args); }

// The numbers are sorted here, so the order no longer rests on how kTable is written. A number
// listed twice in kTable would appear twice here, though the map holds it only once.
std::vector<int> MessageNumbers() {
  std::vector<int> numbers;
  for (const Entry& e : kTable) numbers.push_back(e.number);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Each recognised conversion uses the next argument in turn, whatever its type. Format("%3d|%s",
// {7LL}) gives "  7|", because the missing second argument formats as empty.
std::string Format(const std::string& pattern, const FmtArgs& args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  size_t arg = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A '%' that is the pattern's last character has nothing to read, so it is copied as it
    // stands.
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // ReadConversion starts after the '%', so conv.end - i counts the '%' together with any flags
    // and digits.
    const Conversion conv = ReadConversion(pattern, i + 1);
    if (conv.type == 0) {
      // For "%5x" this appends "%5" and sets i so that the loop's ++i lands on the 'x', which is
      // then copied as an ordinary character. An unknown placeholder uses no argument.
      out.append(pattern, i, conv.end - i);  // not a conversion we know: keep it as written
      i = conv.end - 1;
      continue;
    }
    // A text argument given to "%d" goes through ArgInt, so "12ab" prints as 12.
    out += Padded(conv.type == 's' ? ArgText(args, arg) : std::to_string(ArgInt(args, arg)), conv);
    ++arg;
    // i is left on the conversion letter, and the loop's ++i moves past it.
    i = conv.end;
  }
  return out;
}

// Only these two names are known; the copy uses the stored length, so any zero bytes inside a
// resource are kept.
std::string LoadTextResource(const std::string& name) {
  if (name == "Error500")
    return std::string(reinterpret_cast<const char*>(kovrax_res_Error500), kovrax_res_Error500_size);
  if (name == "Error404")
    return std::string(reinterpret_cast<const char*>(kovrax_res_Error404), kovrax_res_Error404_size);
  return {};
}

}  // namespace kovrax
