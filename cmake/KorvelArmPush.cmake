# cmake -DASM=FILE -P KorvelArmPush.cmake
#
# Rewrites, in the compiler's assembly output FILE, each push of a single
# register that GCC writes as "str rN, [sp, #-4]!" into the same push written
# "stmfd sp!, {rN}". The two store rN below sp and lower sp by 4 alike; only
# the second is the register push of the system's ARM prolog, which its
# unwinder reverses (GCC keeps the store form for one register in ARM code
# and has no option to change that). kvl-elf2pe checks every prolog.
if(NOT DEFINED ASM)
  message(FATAL_ERROR "usage: cmake -DASM=FILE -P KorvelArmPush.cmake")
endif()
file(READ "${ASM}" _text)
string(REGEX REPLACE "\n\tstr\t(r[0-9]|r1[0-2]|sl|fp|ip|lr), \\[sp, #-4\\]!\n" "\n\tstmfd\tsp!, {\\1}\n" _rewritten "${_text}")
# A second pass for pushes on consecutive lines, whose newlines the first shared.
string(REGEX REPLACE "\n\tstr\t(r[0-9]|r1[0-2]|sl|fp|ip|lr), \\[sp, #-4\\]!\n" "\n\tstmfd\tsp!, {\\1}\n" _rewritten "${_rewritten}")
if(NOT _rewritten STREQUAL _text)
  file(WRITE "${ASM}" "${_rewritten}")
endif()
