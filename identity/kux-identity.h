/* KuxIdentity: the service's TLS identity, an ECDSA P-256 key pair and a
 * self-signed certificate for it, kept in one PEM file ("identity.pem") in
 * the service's state folder.
 *
 * The file is made on first start and read on every later one; it is made
 * anew only when asked (@renew).  Only its owner may read it (mode 0600 on
 * Linux; on Windows an access list of SYSTEM and Administrators only), and
 * a file that others can read is refused, never used.
 *
 * The certificate passes a TLS library's checks of a client or server
 * certificate when a peer trusts exactly it: self-signed, valid for 20
 * years from its making, key usage digitalSignature and extended key usage
 * TLS client and server authentication.
 *
 * A pin is the SHA-256 of a certificate's DER form as 64 lowercase hex
 * digits.  Any thread; an identity does not change once loaded.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define KUX_TYPE_IDENTITY (kux_identity_get_type ())
G_DECLARE_FINAL_TYPE (KuxIdentity, kux_identity, KUX, IDENTITY, GObject)

#define KUX_IDENTITY_FILE_NAME "identity.pem"
/* The length of a pin's text. */
#define KUX_IDENTITY_PIN_LENGTH 64

/* The state folder used when none is given: $STATE_DIRECTORY (as systemd's
 * StateDirectory= sets it), else /var/lib/kux-usbservice for root and
 * ~/.local/state/kux-usbservice for anyone else; on Windows
 * %ProgramData%\kux-usbservice. */
gchar *kux_identity_default_state_dir (void);

/* The identity kept in @state_dir, made (with the folder) when there is
 * none or when @renew.  NULL with @error when the folder or file cannot be
 * made or read, or when the key file can be read by others. */
KuxIdentity *kux_identity_load_or_create (const gchar *state_dir, gboolean renew, GError **error);

/* The certificate with its private key, for a TLS connection (lent). */
GTlsCertificate *kux_identity_get_certificate (KuxIdentity *identity);
/* The certificate's pin and PEM form (lent). */
const gchar *kux_identity_get_sha256 (KuxIdentity *identity);
const gchar *kux_identity_get_certificate_pem (KuxIdentity *identity);
/* Where the identity is kept (lent). */
const gchar *kux_identity_get_path (KuxIdentity *identity);

/* A new key pair and self-signed certificate named @common_name: the PEM
 * of the private key (PKCS#8) and of the certificate. */
gboolean kux_identity_generate_pem (const gchar *common_name, gchar **key_pem, gchar **certificate_pem, GError **error);

/* The pin of @certificate. */
gchar *kux_identity_certificate_sha256 (GTlsCertificate *certificate);
/* @text as a pin (lowercased), or NULL when it is not 64 hex digits. */
gchar *kux_identity_parse_pin (const gchar *text);

G_END_DECLS
