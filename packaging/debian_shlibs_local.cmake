# Run by cpack once the files are staged, before the package is made
# (CPACK_PRE_BUILD_SCRIPTS): CPack runs dpkg-shlibdeps in the staging
# directory, where a debian/shlibs.local overrides a library's symbols file
# (CPack removes the debian directory again before packing).
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local" "${CPACK_VELLORIN_SHLIBS_LOCAL}\n")
