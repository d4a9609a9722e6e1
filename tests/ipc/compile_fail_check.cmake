# Shows that the compiler refuses a source of the tree once one piece of it
# is changed: what a static_assert or an exhaustive switch promises to find.
#
#   cmake -DCOMPILER=<c++> -DSOURCE_ROOT=<the src folder> -DFILE=<path below it>
#         -DTEXT=<text of FILE> -DNEW=<its replacement, may be empty>
#         -DEXPECT=<regular expression of the compiler's complaint>
#         -DWORK=<scratch folder> -P compile_fail_check.cmake
#
# FILE is compiled as it is (syntax only, C++20, -Wall -Wextra -Werror=switch),
# which must succeed, so the check cannot pass through a broken setup. Then
# a copy of it with the first TEXT replaced by NEW is put in WORK where it
# shadows the original for every include, and compiled the same way: that
# must fail, with a message matching EXPECT. A header is compiled through a
# source file that includes it.
foreach(arg COMPILER SOURCE_ROOT FILE TEXT EXPECT WORK)
  if(NOT DEFINED ${arg} OR "${${arg}}" STREQUAL "")
    message(FATAL_ERROR "compile_fail_check: ${arg} is required")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/shadow")

# What is compiled: the file itself, or for a header a source including it.
function(unit_for root out)
  if(FILE MATCHES "\\.h$")
    set(unit "${WORK}/includes_it.cpp")
    file(WRITE "${unit}" "#include \"${FILE}\"\n")
  else()
    set(unit "${root}/${FILE}")
  endif()
  set(${out} "${unit}" PARENT_SCOPE)
endfunction()

function(compile unit includes result output)
  set(args -std=c++20 -fsyntax-only -Wall -Wextra -Werror=switch)
  foreach(dir ${includes})
    list(APPEND args "-I${dir}")
  endforeach()
  execute_process(COMMAND "${COMPILER}" ${args} "${unit}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} "${status}" PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

unit_for("${SOURCE_ROOT}" unit)
compile("${unit}" "${SOURCE_ROOT}" status out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "compile_fail_check: ${FILE} as it is does not compile:\n${out}")
endif()

file(READ "${SOURCE_ROOT}/${FILE}" text)
string(FIND "${text}" "${TEXT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "compile_fail_check: ${FILE} no longer holds \"${TEXT}\"")
endif()
string(LENGTH "${TEXT}" length)
string(SUBSTRING "${text}" 0 ${at} before)
math(EXPR rest "${at} + ${length}")
string(SUBSTRING "${text}" ${rest} -1 after)
get_filename_component(folder "${WORK}/shadow/${FILE}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${WORK}/shadow/${FILE}" "${before}${NEW}${after}")

unit_for("${WORK}/shadow" unit)
compile("${unit}" "${WORK}/shadow;${SOURCE_ROOT}" status out)
if(status EQUAL 0)
  message(FATAL_ERROR "compile_fail_check: ${FILE} still compiles with \"${TEXT}\" replaced by "
                      "\"${NEW}\"")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "compile_fail_check: ${FILE} fails, but not with \"${EXPECT}\":\n${out}")
endif()
message(STATUS "compile_fail_check: ${FILE} refused as it should be")
file(REMOVE_RECURSE "${WORK}")
