# cmake -DASM=FILE -P KorvelArmPush.cmake
#
# Rewrites, in the compiler's assembly output FILE, each push of a single
# register that GCC writes as "str rN, [sp, #-4]!" into the same push written
# "stmfd sp!, {rN}", and each such pop, "ldr rN, [sp], #4" (with any
# condition), into "ldmfd sp!, {rN}". Each pair moves the same word and sp
# alike; only the multiple-register forms are the register save of the
# system's ARM prolog and the restore of its epilog, which its unwinder reads
# (GCC keeps the single-register forms in ARM code and has no option to
# change that). kvl-elf2pe checks every prolog and epilog.
if(NOT DEFINED ASM)
  message(FATAL_ERROR "usage: cmake -DASM=FILE -P KorvelArmPush.cmake")
endif()
file(READ "${ASM}" _text)
set(_reg "(r[0-9]|r1[0-2]|sl|fp|ip|lr)")
set(_pop_reg "(r[0-9]|r1[0-2]|sl|fp|ip|lr|pc)")
set(_cond "(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|)")
set(_rewritten "${_text}")
# Two passes each: the first cannot match consecutive lines, which share a newline.
foreach(_pass 1 2)
  string(REGEX REPLACE "\n\tstr\t${_reg}, \\[sp, #-4\\]!\n" "\n\tstmfd\tsp!, {\\1}\n" _rewritten "${_rewritten}")
  string(REGEX REPLACE "\n\tldr${_cond}\t${_pop_reg}, \\[sp\\], #4\n" "\n\tldmfd\\1\tsp!, {\\2}\n"
         _rewritten "${_rewritten}")
endforeach()
if(NOT _rewritten STREQUAL _text)
  file(WRITE "${ASM}" "${_rewritten}")
endif()
