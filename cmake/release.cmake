# Optimised builds of the programs: what no caller reaches is left out of them, and functions the
# compiler made alike are kept once. The service runs for good and every page of the program it
# touches stays resident, so a smaller program is a smaller service.
#
# Only optimised builds without sanitizers: the sanitizers' checked builds keep their own objects
# (and the compiler cache keeps them), and their size does not matter.
if(NOT VEQ_SANITIZE AND NOT VEQ_FUZZ)
  set(veq_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  # A function or variable in a section of its own can be left out by the linker on its own.
  add_compile_options($<${veq_optimised}:-ffunction-sections> $<${veq_optimised}:-fdata-sections>)
  set(veq_program $<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>)
  # gold (binutils) folds identical functions; "safe" folds only those whose address no one compares.
  add_link_options($<$<AND:${veq_optimised},${veq_program}>:-fuse-ld=gold>
                   $<$<AND:${veq_optimised},${veq_program}>:LINKER:--gc-sections,--icf=safe>)
endif()
