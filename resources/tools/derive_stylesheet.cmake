# cmake -DSHEET=<name> -DSOURCE=<blue.css> -DTABLE=<stylesheet_colours.cmake> -DOUTPUT=<file> -P derive_stylesheet.cmake
# Writes one derived style sheet: the source sheet with its opening comment and its
# colours replaced by the sheet's row of the table.
include(${TABLE})
if(NOT DEFINED STYLESHEET_${SHEET}_COLOURS)
  message(FATAL_ERROR "no colours for the style sheet '${SHEET}' in ${TABLE}")
endif()
list(LENGTH STYLESHEET_SOURCE_COLOURS count)
list(LENGTH STYLESHEET_${SHEET}_COLOURS own)
if(NOT count EQUAL own)
  message(FATAL_ERROR "the style sheet '${SHEET}' has ${own} colours, the source ${count}")
endif()

file(READ ${SOURCE} text)
string(FIND "${text}" "*/\n" end)
if(end LESS 0)
  message(FATAL_ERROR "${SOURCE} does not open with a comment")
endif()
math(EXPR end "${end} + 3")
string(SUBSTRING "${text}" ${end} -1 text)

# Through placeholders, so that a new colour that equals another old one is not replaced twice.
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET STYLESHEET_SOURCE_COLOURS ${i} from)
  string(REPLACE "${from}" "@STYLESHEET_COLOUR_${i}@" text "${text}")
endforeach()
foreach(i RANGE ${last})
  list(GET STYLESHEET_${SHEET}_COLOURS ${i} to)
  string(REPLACE "@STYLESHEET_COLOUR_${i}@" "${to}" text "${text}")
endforeach()

file(WRITE ${OUTPUT} "${STYLESHEET_${SHEET}_COMMENT}\n${text}")
