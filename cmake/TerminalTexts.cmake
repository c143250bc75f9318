# cmake -DOUT=<out.cpp> -DTS_DIR=<dir> -DLANGS=en,it,hu -P TerminalTexts.cmake
# Writes the "Terminal" context of <dir>/kovrax_<lang>.ts as C++ tables, so that the core speaks
# the window's catalogues without Qt. Unfinished or empty translations are left out.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" langs "${LANGS}")

function(ts_unescape var)
  set(s "${${var}}")
  string(REPLACE "&quot;" "\"" s "${s}")
  string(REPLACE "&apos;" "'" s "${s}")
  string(REPLACE "&lt;" "<" s "${s}")
  string(REPLACE "&gt;" ">" s "${s}")
  string(REPLACE "&amp;" "&" s "${s}")
  string(FIND "${s}" ")kx\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "a terminal text holds the literal's delimiter: ${s}")
  endif()
  set(${var} "${s}" PARENT_SCOPE)
endfunction()

set(body "")
set(catalogues "")
foreach(lang IN LISTS langs)
  file(READ "${TS_DIR}/kovrax_${lang}.ts" ts)
  string(FIND "${ts}" "<name>Terminal</name>" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "kovrax_${lang}.ts has no context Terminal")
  endif()
  string(SUBSTRING "${ts}" ${at} -1 rest)
  string(FIND "${rest}" "</context>" end)
  string(SUBSTRING "${rest}" 0 ${end} rest)
  set(entries "")
  set(count 0)
  while(TRUE)
    string(FIND "${rest}" "<message>" from)
    if(from EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${from} -1 rest)
    string(FIND "${rest}" "</message>" to)
    string(SUBSTRING "${rest}" 0 ${to} msg)
    math(EXPR to "${to} + 10")
    string(SUBSTRING "${rest}" ${to} -1 rest)
    if(NOT msg MATCHES "<source>([^<]*)</source>")
      message(FATAL_ERROR "kovrax_${lang}.ts: a terminal message without a source")
    endif()
    set(source "${CMAKE_MATCH_1}")
    if(NOT msg MATCHES "<translation>([^<]+)</translation>")
      continue()
    endif()
    set(translation "${CMAKE_MATCH_1}")
    ts_unescape(source)
    ts_unescape(translation)
    string(APPEND entries "    {R\"kx(${source})kx\", R\"kx(${translation})kx\"},\n")
    math(EXPR count "${count} + 1")
  endwhile()
  if(count EQUAL 0)
    message(FATAL_ERROR "kovrax_${lang}.ts: no finished terminal translation")
  endif()
  string(APPEND body "const TranslationEntry k_${lang}[] = {\n${entries}};\n")
  string(APPEND catalogues "    {\"${lang}\", k_${lang}, ${count}},\n")
endforeach()

set(text "// Generated from resources/translations/kovrax_*.ts (context Terminal); do not edit.
#include \"base/Translate.h\"

namespace kovrax::detail {
namespace {
${body}}  // namespace

extern const TranslationCatalogue kTerminalCatalogues[] = {
${catalogues}};
extern const std::size_t kTerminalCatalogueCount = sizeof(kTerminalCatalogues) / sizeof(kTerminalCatalogues[0]);

}  // namespace kovrax::detail
")
file(WRITE "${OUT}" "${text}")
