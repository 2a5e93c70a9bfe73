# The chart library of the web console (uPlot), from npm with the lockfile of
# this folder: `npm ci --ignore-scripts` into tools/txweb/node_modules (only the
# npm registry is asked, and only when the lockfile changed), then its two
# files beside the other assets in the build's www/, each with a gzip copy.
# The same install brings playwright-core, the driver of the browser tests.
# Included by tools/txweb/CMakeLists.txt after its own assets.
set(TX_TXWEB_SRC ${CMAKE_CURRENT_LIST_DIR})
set(TX_NODE_MODULES ${TX_TXWEB_SRC}/node_modules)
set(TX_WWW_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/www)
find_program(TX_NPM npm)
find_program(TX_FLOCK flock)

if(NOT TX_NPM OR NOT TX_FLOCK)
  message(WARNING "npm or flock not found: the web console is built without its charts")
  return()
endif()

# One install for every build folder of this source tree: under a lock, and
# skipped while node_modules holds the lockfile's packages already.
set(TX_NPM_STAMP ${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp)
add_custom_command(OUTPUT ${TX_NPM_STAMP}
  COMMAND ${TX_FLOCK} ${TX_TXWEB_SRC}/.npm-ci.lock sh -c
          "cmp -s package-lock.json node_modules/.txweb-installed || { ${TX_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.txweb-installed; }"
  COMMAND ${CMAKE_COMMAND} -E touch ${TX_NPM_STAMP}
  WORKING_DIRECTORY ${TX_TXWEB_SRC}
  DEPENDS ${TX_TXWEB_SRC}/package.json ${TX_TXWEB_SRC}/package-lock.json
  COMMENT "npm ci in tools/txweb (uPlot, playwright-core)"
  VERBATIM)

set(tx_uplot_outputs)
foreach(f uPlot.iife.min.js uPlot.min.css)
  set(out ${TX_WWW_OUT_DIR}/${f})
  add_custom_command(OUTPUT ${out} ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TX_WWW_OUT_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${TX_NODE_MODULES}/uplot/dist/${f} ${out}
    COMMAND gzip -9 -n -k -f ${out}
    DEPENDS ${TX_NPM_STAMP}
    VERBATIM)
  list(APPEND tx_uplot_outputs ${out} ${out}.gz)
endforeach()
add_custom_target(txweb_uplot ALL DEPENDS ${tx_uplot_outputs})
if(TARGET txweb)
  add_dependencies(txweb txweb_uplot)
endif()
