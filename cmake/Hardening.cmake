# Debian's hardening for everything this tree compiles and links: the set
# that `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives, so
# the programs that run as root (VarnelHelper under systemd,
# varnel-install-helper through pkexec) are built as Debian builds its own.
# Every build gets it, not only the package: the tests run the code as it
# ships.
#
#   -fstack-protector-strong          canaries in functions with local arrays
#                                     or addresses taken
#   -fstack-clash-protection          large stack allocations probe each page
#   -fcf-protection (x86)             IBT and shadow-stack markings (CET)
#   -D_FORTIFY_SOURCE=2               checked string, memory and I/O calls
#                                     where the object size is known
#   -Wformat -Werror=format-security  no format string that is not a literal
#   -pie, -Wl,-z,relro -Wl,-z,now     position independence, and the
#                                     relocations resolved at start and made
#                                     read-only (full RELRO with BIND_NOW)
#
# Debian 12's dpkg (1.21) leaves stack clash and control-flow protection out
# of that set; later releases add them, and so do we.
#
# FORTIFY_SOURCE is left out of sanitizer builds: the checked variants
# (__memcpy_chk, ...) bypass the sanitizers' interceptors, so their reports
# would be lost, and it needs an optimizing build, so a Debug build goes
# without it too (glibc would warn, and warnings are errors).
# scripts/check-hardening.sh reads the result back from the binaries.
include(CheckCXXCompilerFlag)

# PIE as Debian's compiler makes it by default, said explicitly for one that
# does not: objects for programs (and the static libraries they link) are
# compiled with -fPIE and programs linked with -pie. Shared objects keep the
# -fPIC CMake gives them. (CMake's POSITION_INDEPENDENT_CODE would make the
# static libraries -fPIC, which costs calls through the PLT.)
set(type $<TARGET_PROPERTY:TYPE>)
set(shared $<OR:$<STREQUAL:${type},SHARED_LIBRARY>,$<STREQUAL:${type},MODULE_LIBRARY>>)
add_compile_options($<$<NOT:${shared}>:-fPIE>)
add_link_options($<$<STREQUAL:${type},EXECUTABLE>:-pie>)
unset(type)
unset(shared)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VARNEL_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)
if(NOT VARNEL_SANITIZE)
  # Undefined first: a toolchain or CFLAGS that sets another level must not
  # turn this into a redefinition (a warning, hence an error).
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
