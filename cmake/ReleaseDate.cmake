# The seconds since the epoch of midnight UTC on a date YYYY-MM-DD, counted
# by CMake itself: no `date -d`, which only GNU date has (a Mac's refuses it).
#
#   plim_epoch_of_date(DATE OUT)   sets OUT, or stops configuring with a
#                                  message for a text that is no such date.
#
# Run as a script, `cmake -DDATE=YYYY-MM-DD -P cmake/ReleaseDate.cmake`
# prints the number (scripts/dist.sh dates the tarball with it).
function(plim_epoch_of_date date out)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "\"${date}\" is no date YYYY-MM-DD")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(month ${CMAKE_MATCH_2})
  set(day ${CMAKE_MATCH_3})
  # Leading zeros dropped: the number is read in base 10 whatever it begins with.
  foreach(part year month day)
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${part} "${${part}}")
  endforeach()
  if(month LESS 1 OR month GREATER 12 OR day LESS 1 OR day GREATER 31 OR year LESS 1970)
    message(FATAL_ERROR "\"${date}\" is no date YYYY-MM-DD from 1970 on")
  endif()
  # Days since 1970-01-01 in the proleptic Gregorian calendar, the year taken
  # to begin on 1 March so that the leap day comes last (Hinnant's
  # days_from_civil); 719468 is the day number of 1970-01-01 counted so from
  # 0000-03-01.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  plim_epoch_of_date("${DATE}" plim_epoch)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${plim_epoch})
endif()
