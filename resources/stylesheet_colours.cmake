# The derived style sheets: each is blue.css with its opening comment and its
# colours replaced, column by column, by the sheet's own.
set(STYLESHEET_SOURCE_COLOURS "#1B89CA" "#1077B5" "#5CACEE" "#4F94CD" "rgba(25,134,199,0)")
#                     bars       bars, dark  frames     hover      transparent bar

set(STYLESHEETS gray black navy)

set(STYLESHEET_gray_COLOURS  "#808080" "#6A6A6A" "#A6A6A6" "#939393" "rgba(128,128,128,0)")
set(STYLESHEET_gray_COMMENT  "/* gray: the blue sheet's rules in grays: #808080 / #6A6A6A bars, #A6A6A6 frames and hover. */")

set(STYLESHEET_black_COLOURS "#3A3A3A" "#1F1F1F" "#5A5A5A" "#4A4A4A" "rgba(58,58,58,0)")
set(STYLESHEET_black_COMMENT "/* black: the blue sheet's rules in black: #3A3A3A / #1F1F1F bars, #5A5A5A frames and hover. */")

set(STYLESHEET_navy_COLOURS  "#24467F" "#16305E" "#4C6FA8" "#3F5F94" "rgba(36,70,127,0)")
set(STYLESHEET_navy_COMMENT  "/* navy: the blue sheet's rules in navy: #24467F / #16305E bars, #4C6FA8 frames and hover. */")
