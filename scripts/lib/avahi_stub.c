/* Stands in for the Avahi client library when ippeveprinter runs as a private test
 * printer: ippeveprinter refuses to start without DNS-SD, and the tests neither have nor
 * want an Avahi daemon. Loaded with LD_PRELOAD; every registration "succeeds" and nothing
 * is advertised. */
#include <stddef.h>

static int dummy_client;
static int dummy_group;

void *avahi_client_new(const void *poll, int flags, void *callback, void *userdata, int *error) {
  (void)poll, (void)flags, (void)callback, (void)userdata;
  if (error) *error = 0;
  return &dummy_client;
}
void avahi_client_free(void *client) { (void)client; }
int avahi_client_errno(void *client) { (void)client; return 0; }
const char *avahi_client_get_host_name_fqdn(void *client) { (void)client; return "localhost"; }
void *avahi_entry_group_new(void *client, void *callback, void *userdata) {
  (void)client, (void)callback, (void)userdata;
  return &dummy_group;
}
int avahi_entry_group_free(void *group) { (void)group; return 0; }
int avahi_entry_group_commit(void *group) { (void)group; return 0; }
int avahi_entry_group_reset(void *group) { (void)group; return 0; }
int avahi_entry_group_add_service_strlst(void *group, int iface, int proto, int flags, const char *name,
                                         const char *type, const char *domain, const char *host,
                                         unsigned short port, void *txt) {
  (void)group, (void)iface, (void)proto, (void)flags, (void)name, (void)type, (void)domain, (void)host,
      (void)port, (void)txt;
  return 0;
}
int avahi_entry_group_add_service_subtype(void *group, int iface, int proto, int flags, const char *name,
                                          const char *type, const char *domain, const char *subtype) {
  (void)group, (void)iface, (void)proto, (void)flags, (void)name, (void)type, (void)domain, (void)subtype;
  return 0;
}
int avahi_entry_group_update_service_txt_strlst(void *group, int iface, int proto, int flags,
                                                const char *name, const char *type, const char *domain,
                                                void *txt) {
  (void)group, (void)iface, (void)proto, (void)flags, (void)name, (void)type, (void)domain, (void)txt;
  return 0;
}
