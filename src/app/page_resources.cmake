# Compiles the built page (PAGE_DIR, Vite's output) into the program's resources: writes the
# resource list XML of every file there, then the C source (OUT), touching OUT only when its
# content changed. A page built with its test hooks is refused.
#   cmake -DPAGE_DIR=… -DXML=… -DOUT=… -DCOMPILER=glib-compile-resources -P page_resources.cmake
if(NOT EXISTS "${PAGE_DIR}/index.html")
  message(FATAL_ERROR "There is no built page in ${PAGE_DIR}. Build it first: deps/build.sh does, "
                      "or PELLORA_WEB_OUT=${PAGE_DIR} npm run build:web")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/pellora/desktop/page\">\n")
foreach(name IN LISTS files)
  if(name MATCHES "[<>&\"']")
    message(FATAL_ERROR "The page file name ${name} cannot be listed as a resource.")
  endif()
  if(name MATCHES "\\.(js|mjs|html)$")
    file(READ "${PAGE_DIR}/${name}" text)
    string(FIND "${text}" "__pelloraTest" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${PAGE_DIR}/${name} carries the page's test hooks; the program takes a release "
                          "build of the page (npm run build:web without --mode test).")
    endif()
  endif()
  string(APPEND xml "    <file>${name}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${XML}" "${xml}")
execute_process(
  COMMAND "${COMPILER}" "--target=${OUT}.new" "--sourcedir=${PAGE_DIR}" --generate-source --c-name pellora_page "${XML}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "glib-compile-resources failed on ${XML}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
