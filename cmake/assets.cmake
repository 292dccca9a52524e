# The embedded asset set is generated from the page build output; until that
# generator exists the core links an empty interface target.
add_library(nimbrel_assets INTERFACE)
