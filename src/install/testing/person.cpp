/*
 * Builds a made-up user record for install tests by joining folder names onto C:\Users\<name>; it
 * touches no disk, so the folders needn't exist.
 */
#include "install/testing/person.h"

namespace veq::install::fixtures {

config::UserInfo PersonOf(const std::string& name, const std::string& sid) {
  config::UserInfo u;
  const std::string p = "C:\\Users\\" + name;
  u.SID = sid;
  u.Name = name;
  u.Profile = p;
  u.Desktop = p + "\\Desktop";
  u.Documents = p + "\\Documents";
  u.Downloads = p + "\\Downloads";
  u.LocalAppData = p + "\\AppData\\Local";
  u.RoamingAppData = p + "\\AppData\\Roaming";
  return u;
}

}  // namespace veq::install::fixtures
