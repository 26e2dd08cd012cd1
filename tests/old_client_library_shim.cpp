// Preloaded (LD_PRELOAD) into the service to make the installed Connector/C
// look like one older than 3.3: mysql_options refuses
// MARIADB_OPT_RESTRICTED_AUTH as those do ("not implemented"). The option
// numbers in OLD_LIBRARY_ALSO_REFUSES (comma-separated) are refused too, to
// stand for a library that lacks some other option.
#include <dlfcn.h>
#include <mysql.h>

#include <cstdlib>
#include <string>

namespace {

bool refused(int option) {
  if (option == 7026) return true;  // MARIADB_OPT_RESTRICTED_AUTH, by number: older headers lack the name
  const char* also = std::getenv("OLD_LIBRARY_ALSO_REFUSES");
  if (also == nullptr) return false;
  const std::string list = std::string(",") + also + ",";
  return list.find("," + std::to_string(option) + ",") != std::string::npos;
}

}  // namespace

extern "C" int STDCALL mysql_options(MYSQL* mysql, enum mysql_option option, const void* arg) {
  using Options = int (*)(MYSQL*, enum mysql_option, const void*);
  static const auto next = reinterpret_cast<Options>(dlsym(RTLD_NEXT, "mysql_options"));
  if (refused(option)) return 1;
  return next(mysql, option, arg);
}
