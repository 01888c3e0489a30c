/* KuxIdentity: the service's key pair and self-signed certificate.
 *
 * OpenSSL makes the key and the certificate and reads the kept file back
 * (checking that its key is the certificate's); GIO's TLS backend then
 * takes the same PEM as the GTlsCertificate that TLS connections present.
 * The file holds the private key first, then the certificate.  It is
 * written to a temporary file of mode 0600 and renamed into place, so a
 * start that stops half way leaves no half-written identity.
 */
#include "identity/kux-identity.h"

#include <cstring>
#include <memory>

#include <glib/gstdio.h>

/* Before OpenSSL's headers, which take back the names that <wincrypt.h>
 * defines (X509_NAME and kin). */
#ifdef G_OS_WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


namespace {

/* 20 years of days, leap days included. */
constexpr int kValidityDays = 20 * 365 + 5;
// 16 random bytes make 128 bits; the top bit is cleared later, which leaves 127. That stays under
// the 20 bytes X.509 allows for a serial number.
constexpr int kSerialBytes = 16;

// These deleters let unique_ptr release each OpenSSL object on whichever early return is taken, so
// the failure paths below need no cleanup of their own.
struct BioFree {
  void operator() (BIO *bio) const { BIO_free (bio); }
};
struct PkeyFree {
  void operator() (EVP_PKEY *key) const { EVP_PKEY_free (key); }
};
struct X509Free {
  void operator() (X509 *certificate) const { X509_free (certificate); }
};
struct ExtensionFree {
  void operator() (X509_EXTENSION *extension) const { X509_EXTENSION_free (extension); }
};
struct BignumFree {
  void operator() (BIGNUM *number) const { BN_free (number); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

/* @what failed, with OpenSSL's first queued reason. */
gboolean
openssl_error (GError **error, const char *what)
{
  // Takes the oldest entry off the queue, which is usually nearest the cause. A code of 0 means
  // nothing was queued, and the text stays "unknown error".
  const unsigned long code = ERR_get_error ();
  char reason[256] = "unknown error";
  if (code != 0)
    ERR_error_string_n (code, reason, sizeof reason);
  // The queue belongs to the thread and outlives this call. Entries left in it would be reported
  // as the reason of a later, unrelated failure.
  ERR_clear_error ();
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s: %s", what, reason);
  return FALSE;
}

// Copies the BIO's content into a new string that the caller frees with g_free. The BIO's own
// buffer has no terminating NUL and goes away with the BIO, so the pointer itself cannot be handed
// out.
gchar *
bio_to_string (BIO *bio)
{
  char *data = nullptr;
  const long length = BIO_get_mem_data (bio, &data);
  return g_strndup (data, static_cast<gsize> (length));
}

// Builds one extension from OpenSSL's configuration syntax, such as "critical,CA:FALSE", and
// appends it (-1 is the end). X509_add_ext stores a copy, so the local object is still freed here.
// FALSE leaves the reason in OpenSSL's queue for openssl_error.
gboolean
add_extension (X509 *certificate, X509V3_CTX *context, int nid, const char *value)
{
  Extension extension (X509V3_EXT_conf_nid (nullptr, context, nid, value));
  return extension != nullptr && X509_add_ext (certificate, extension.get (), -1) == 1;
}

// SHA-256 of the certificate's DER form as lower-case hex, the same form
// kux_identity_certificate_sha256 gives, so the two can be compared as strings. NULL if encoding
// fails; otherwise the caller frees it with g_free.
gchar *
der_sha256 (X509 *certificate)
{
  // With a null pointer to start from, i2d_X509 allocates the buffer itself, which is why it goes
  // back through OPENSSL_free and not g_free.
  unsigned char *der = nullptr;
  const int length = i2d_X509 (certificate, &der);
  if (length <= 0)
    return nullptr;
  gchar *pin = g_compute_checksum_for_data (G_CHECKSUM_SHA256, der, static_cast<gsize> (length));
  OPENSSL_free (der);
  return pin;
}

#ifdef G_OS_WIN32

/* SYSTEM and Administrators, full access, inherited by what the folder
 * holds; nothing inherited from above. */
constexpr const wchar_t *kOwnerOnlySddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Replaces the access list of @path, a file or a folder, with the one in kOwnerOnlySddl. The text
// is turned into a security descriptor, and only its access list is applied; owner and group stay
// as they are.
gboolean
restrict_access (const gchar *path, GError **error)
{
  g_autofree gunichar2 *wide = g_utf8_to_utf16 (path, -1, nullptr, nullptr, nullptr);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (wide == nullptr
      || !ConvertStringSecurityDescriptorToSecurityDescriptorW (kOwnerOnlySddl, SDDL_REVISION_1, &descriptor, nullptr))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot build the access list for %s", path);
      return FALSE;
    }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl (descriptor, &present, &dacl, &defaulted);
  // The PROTECTED flag cuts inheritance from the parent folder. Without it, entries of the parent
  // could be merged in and let other accounts read the key.
  const DWORD status = SetNamedSecurityInfoW (reinterpret_cast<LPWSTR> (wide), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, dacl, nullptr);
  // dacl points into the descriptor, so this must come after the call that applies it.
  LocalFree (descriptor);
  if (status != ERROR_SUCCESS)
    {
      g_autofree gchar *message = g_win32_error_message (static_cast<gint> (status));
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Cannot restrict the access to %s: %s", path,
                   message);
      return FALSE;
    }
  return TRUE;
}

/* Whether someone besides SYSTEM and Administrators may read @path; NULL
 * with @error when its access list cannot be read. */
gboolean
others_can_read (const gchar *path, gboolean *result, GError **error)
{
  g_autofree gunichar2 *wide = g_utf8_to_utf16 (path, -1, nullptr, nullptr, nullptr);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A path that cannot be converted gets an error code of its own, so that it takes the same error
  // path as a failed read of the access list.
  const DWORD status = wide == nullptr ? ERROR_INVALID_NAME
                                       : GetNamedSecurityInfoW (reinterpret_cast<LPCWSTR> (wide), SE_FILE_OBJECT,
                                                                DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                                                nullptr, &descriptor);
  if (status != ERROR_SUCCESS)
    {
      g_autofree gchar *message = g_win32_error_message (static_cast<gint> (status));
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot read the access list of %s: %s", path, message);
      return FALSE;
    }
  BYTE system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid, admins_size = sizeof admins_sid;
  CreateWellKnownSid (WinLocalSystemSid, nullptr, system_sid, &system_size);
  CreateWellKnownSid (WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size);

  // Any one of these bits lets an account read the content, directly or through a generic right.
  // An entry for everyone that grants FILE_GENERIC_READ includes FILE_READ_DATA and counts; one
  // that grants only READ_CONTROL does not.
  constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  /* No access list at all lets everyone in. */
  gboolean open = dacl == nullptr;
  // One entry that lets another account read settles the answer, so the loop stops there. With no
  // access list, open is already TRUE and dacl is not touched.
  for (DWORD i = 0; !open && i < dacl->AceCount; i++)
    {
      ACE_HEADER *header = nullptr;
      // Only allow entries that apply to this object count; inherit-only ones concern what a
      // folder's children get. Deny entries are passed over, so a file that denies an account
      // first and allows it later is still reported as readable, which errs on the strict side.
      if (!GetAce (dacl, i, reinterpret_cast<LPVOID *> (&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE
          || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
        continue;
      auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *> (header);
      PSID sid = reinterpret_cast<PSID> (&ace->SidStart);
      if ((ace->Mask & kReadRights) != 0 && !EqualSid (sid, system_sid) && !EqualSid (sid, admins_sid))
        open = TRUE;
    }
  // Releases the access list and the SIDs inside it too, so it has to wait until the loop is done.
  LocalFree (descriptor);
  *result = open;
  return TRUE;
}

#endif

#ifdef G_OS_WIN32
/* Wine answers access list writes with success and keeps nothing: every
 * file shows the list it makes up from the Unix mode. */
gboolean
running_under_wine (void)
{
  // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the symbol
  // tells them apart.
  HMODULE ntdll = GetModuleHandleW (L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress (ntdll, "wine_get_version") != nullptr;
}
#endif

/* Refuses a key file that is not a plain file of ours readable by us alone. */
gboolean
check_key_file (const gchar *path, GError **error)
{
#ifdef G_OS_WIN32
  // The list Wine shows comes from the Unix mode, not from what restrict_access wrote, so the
  // check below could refuse a file this service has just made.
  if (running_under_wine ())
    {
      g_warning ("Under Wine file access lists are not kept: the access to %s is not checked", path);
      return TRUE;
    }
  gboolean open = FALSE;
  if (!others_can_read (path, &open, error))
    return FALSE;
  if (open)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                   "The identity key %s can be read by others than SYSTEM and Administrators: refusing to use "
                   "it (remove the file to make a new identity)",
                   path);
      return FALSE;
    }
  return TRUE;
#else
  GStatBuf st;
  // lstat looks at a symbolic link itself and not at its target, so a link fails the regular file
  // test below, even one that leads to a good key.
  if (g_lstat (path, &st) != 0)
    {
      // Saved first, because the calls that build the message may change errno.
      const int saved = errno;
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "Cannot read the identity key %s: %s", path,
                   g_strerror (saved));
      return FALSE;
    }
  if (!S_ISREG (st.st_mode))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
                   "The identity key %s is not a regular file: refusing to use it", path);
      return FALSE;
    }
  // Compared with the effective user, the one whose rights the process uses on files. Even root is
  // refused a key that belongs to another account.
  if (st.st_uid != geteuid ())
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                   "The identity key %s belongs to another user (uid %u): refusing to use it", path,
                   static_cast<guint> (st.st_uid));
      return FALSE;
    }
  // Any group or other bit refuses the file, not just the read bits: 0640 leaves 040 and 0610
  // leaves 010, while 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                   "The identity key %s can be read by other users (mode %03o): refusing to use it (chmod 600 "
                   "it, or remove it to make a new identity)",
                   path, static_cast<guint> (st.st_mode & 0777));
      return FALSE;
    }
  return TRUE;
#endif
}

gboolean
make_state_dir (const gchar *state_dir, GError **error)
{
  // Succeeds when the folder is there already, and then leaves its mode alone; 0700 applies only
  // to folders made here.
  if (g_mkdir_with_parents (state_dir, 0700) != 0)
    {
      const int saved = errno;
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "Cannot make the state folder %s: %s", state_dir,
                   g_strerror (saved));
      return FALSE;
    }
#ifdef G_OS_WIN32
  // Runs for an existing folder as well, so each load puts the access list back. Its entries are
  // inheritable, so files made in the folder start out with them.
  return restrict_access (state_dir, error);
#else
  return TRUE;
#endif
}

// Makes a new key pair and certificate and puts them at @path, replacing what was there. The old
// identity stays in place if generating fails, since the file is touched only afterwards.
gboolean
write_identity (const gchar *path, GError **error)
{
  g_autofree gchar *key_pem = nullptr;
  g_autofree gchar *certificate_pem = nullptr;
  g_autofree gchar *host = g_strdup (g_get_host_name ());
  g_autofree gchar *name = g_strdup_printf ("kux-usbservice %s", host);
  if (!kux_identity_generate_pem (name, &key_pem, &certificate_pem, error))
    return FALSE;
  // One file holds both, so key and certificate are replaced together and a reader cannot meet a
  // new key beside an old certificate.
  g_autofree gchar *contents = g_strconcat (key_pem, certificate_pem, nullptr);
  // CONSISTENT asks for the temporary file and rename. ONLY_EXISTING limits the extra syncing to
  // the case where a file is being replaced, as on renewal.
  if (!g_file_set_contents_full (
          path, contents, -1,
          static_cast<GFileSetContentsFlags> (G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_ONLY_EXISTING), 0600,
          error))
    return FALSE;
#ifdef G_OS_WIN32
  // The mode 0600 given above does not set a Windows access list, so the file gets its own here.
  return restrict_access (path, error);
#else
  return TRUE;
#endif
}

}  // namespace

// Filled by kux_identity_load_or_create and not changed by any function here afterwards. The
// object owns all four fields, and the getters lend them out.
struct _KuxIdentity {
  GObject parent_instance;

  gchar *path;
  // Lower-case hex SHA-256 of the certificate's DER form.
  gchar *sha256;
  // The certificate alone, encoded anew from the parsed one; the private key is not in it.
  gchar *certificate_pem;
  GTlsCertificate *certificate; /* NULL without a GIO TLS backend */
};

G_DEFINE_FINAL_TYPE (KuxIdentity, kux_identity, G_TYPE_OBJECT)

static void
kux_identity_init (KuxIdentity *)
{
}

// Also runs for an object abandoned half way through loading. GObject zero-fills new instances,
// and g_free and g_clear_object accept NULL, so fields that were never set do no harm.
static void
kux_identity_finalize (GObject *object) noexcept
{
  KuxIdentity *self = KUX_IDENTITY (object);
  g_free (self->path);
  g_free (self->sha256);
  g_free (self->certificate_pem);
  g_clear_object (&self->certificate);
  G_OBJECT_CLASS (kux_identity_parent_class)->finalize (object);
}

// Picks the folder in order: systemd's STATE_DIRECTORY if set and not empty, then the platform's
// machine-wide folder, or the user's own state folder when not running as root. Nothing is created
// here; the caller frees the string.
gchar *
kux_identity_default_state_dir (void)
{
  const gchar *systemd_dir = g_getenv ("STATE_DIRECTORY");
  if (systemd_dir != nullptr && *systemd_dir != '\0')
    {
      /* It may list several folders; the first is ours. */
      g_auto (GStrv) dirs = g_strsplit (systemd_dir, ":", 2);
      // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; a value without a colon comes back whole.
      return g_strdup (dirs[0]);
    }
#ifdef G_OS_WIN32
  /* The folder itself, not %ProgramData%: a service's environment need not
   * name it. */
  wchar_t folder[MAX_PATH];
  g_autofree gchar *program_data = nullptr;
  if (SUCCEEDED (SHGetFolderPathW (nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
    program_data = g_utf16_to_utf8 (reinterpret_cast<const gunichar2 *> (folder), -1, nullptr, nullptr, nullptr);
  // The fixed path is used when the folder lookup or the conversion to UTF-8 fails, since
  // g_build_filename would take a NULL first element as the end of its list.
  return g_build_filename (program_data != nullptr ? program_data : "C:\\ProgramData", "kux-usbservice", nullptr);
#else
  // Root gets the system-wide folder; any other user gets one under their own state directory,
  // which they can write without special rights.
  if (geteuid () == 0)
    return g_strdup ("/var/lib/kux-usbservice");
  return g_build_filename (g_get_user_state_dir (), "kux-usbservice", nullptr);
#endif
}

// Makes a P-256 key and a certificate for it that the same key signs, and returns both as PEM
// strings the caller frees. The outputs are set only once everything has succeeded, so on FALSE
// they are untouched. OpenSSL limits a CN to 64 characters; a longer common_name fails.
gboolean
kux_identity_generate_pem (const gchar *common_name, gchar **key_pem, gchar **certificate_pem, GError **error)
{
  g_return_val_if_fail (common_name != nullptr, FALSE);
  g_return_val_if_fail (key_pem != nullptr && certificate_pem != nullptr, FALSE);
  g_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);

  Pkey key (EVP_EC_gen ("P-256"));
  if (key == nullptr)
    return openssl_error (error, "Cannot make the identity key");

  Certificate certificate (X509_new ());
  unsigned char serial_bytes[kSerialBytes];
  if (certificate == nullptr || RAND_bytes (serial_bytes, sizeof serial_bytes) != 1)
    return openssl_error (error, "Cannot make the identity certificate");
  /* A positive serial number of at most 127 bits. */
  serial_bytes[0] &= 0x7f;
  // Reads the bytes with the most significant first, so the bit cleared above is the top bit of
  // the number.
  Bignum serial (BN_bin2bn (serial_bytes, sizeof serial_bytes, nullptr));

  // Points into the certificate, which keeps ownership: adding the CN below edits the subject in
  // place, and the name must not be freed here.
  X509_NAME *name = X509_get_subject_name (certificate.get ());
  X509V3_CTX context;
  X509V3_set_ctx_nodb (&context);
  // The certificate is given as both issuer and subject because it signs itself. Through this
  // context the "hash" extension finds the public key to digest.
  X509V3_set_ctx (&context, certificate.get (), certificate.get (), nullptr, nullptr, 0);
  // The chain stops at the first failure, and its order matters. The CN is added before the name
  // is copied as issuer, the public key is set before the key identifier is hashed from it, and
  // signing comes last because the signature covers everything before it. The end date is now plus
  // 20 * 365 + 5 = 7305 days. X509_sign returns the signature's size, hence the test for more than
  // 0.
  const gboolean made = serial != nullptr && X509_set_version (certificate.get (), X509_VERSION_3) == 1
                        && BN_to_ASN1_INTEGER (serial.get (), X509_get_serialNumber (certificate.get ())) != nullptr
                        && X509_gmtime_adj (X509_getm_notBefore (certificate.get ()), 0) != nullptr
                        && X509_time_adj_ex (X509_getm_notAfter (certificate.get ()), kValidityDays, 0, nullptr)
                               != nullptr
                        && X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_UTF8,
                                                       reinterpret_cast<const unsigned char *> (common_name), -1, -1, 0)
                               == 1
                        && X509_set_issuer_name (certificate.get (), name) == 1
                        && X509_set_pubkey (certificate.get (), key.get ()) == 1
                        && add_extension (certificate.get (), &context, NID_basic_constraints, "critical,CA:FALSE")
                        && add_extension (certificate.get (), &context, NID_key_usage, "critical,digitalSignature")
                        && add_extension (certificate.get (), &context, NID_ext_key_usage, "serverAuth,clientAuth")
                        && add_extension (certificate.get (), &context, NID_subject_key_identifier, "hash")
                        && X509_sign (certificate.get (), key.get (), EVP_sha256 ()) > 0;
  if (!made)
    return openssl_error (error, "Cannot make the identity certificate");

  // The key is written without a cipher or passphrase, so that the service can start unattended.
  // Access to the file is then what keeps it private.
  Bio key_bio (BIO_new (BIO_s_mem ()));
  Bio certificate_bio (BIO_new (BIO_s_mem ()));
  if (key_bio == nullptr || certificate_bio == nullptr
      || PEM_write_bio_PrivateKey (key_bio.get (), key.get (), nullptr, nullptr, 0, nullptr, nullptr) != 1
      || PEM_write_bio_X509 (certificate_bio.get (), certificate.get ()) != 1)
    return openssl_error (error, "Cannot write the identity");
  *key_pem = bio_to_string (key_bio.get ());
  *certificate_pem = bio_to_string (certificate_bio.get ());
  return TRUE;
}

/* Reads the identity file: its certificate's pin and PEM, once OpenSSL has
 * checked that the key in it is the certificate's. */
static gboolean
read_identity (KuxIdentity *self, const gchar *contents, gsize length, GError **error)
{
  // Two BIOs over the same text, as each PEM reader moves through its own and skips blocks of
  // other kinds; the order of key and certificate thus does not matter here. Neither copies the
  // text, so contents must outlive both.
  Bio key_bio (BIO_new_mem_buf (contents, static_cast<int> (length)));
  Bio certificate_bio (BIO_new_mem_buf (contents, static_cast<int> (length)));
  if (key_bio == nullptr || certificate_bio == nullptr)
    return openssl_error (error, "Cannot read the identity");
  Pkey key (PEM_read_bio_PrivateKey (key_bio.get (), nullptr, nullptr, nullptr));
  Certificate certificate (PEM_read_bio_X509 (certificate_bio.get (), nullptr, nullptr, nullptr));
  // The parse results are tested first, so X509_check_private_key is reached only with both
  // objects present. It compares the certificate's public key with the private key's.
  if (key == nullptr || certificate == nullptr || X509_check_private_key (certificate.get (), key.get ()) != 1)
    {
      // The message below is fixed and uses nothing from OpenSSL's queue, so what the failed
      // parsing left there is dropped.
      ERR_clear_error ();
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "The identity %s holds no key and certificate that belong together (remove it to make a new "
                   "identity)",
                   self->path);
      return FALSE;
    }
  self->sha256 = der_sha256 (certificate.get ());
  Bio pem (BIO_new (BIO_s_mem ()));
  if (self->sha256 == nullptr || pem == nullptr || PEM_write_bio_X509 (pem.get (), certificate.get ()) != 1)
    return openssl_error (error, "Cannot read the identity certificate");
  // Written from the parsed certificate and not cut from contents, so the private key in the file
  // cannot end up in a string meant to be shown.
  self->certificate_pem = bio_to_string (pem.get ());
  return TRUE;
}

// Prepares the folder, writes an identity if asked to or if none exists, then checks and reads the
// file. A new identity takes the same path as an old one, so it is checked too. The caller owns
// the returned reference; on failure the result is NULL with @error set.
KuxIdentity *
kux_identity_load_or_create (const gchar *state_dir, gboolean renew, GError **error)
{
  g_return_val_if_fail (state_dir != nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);

  g_autoptr (KuxIdentity) self = KUX_IDENTITY (g_object_new (KUX_TYPE_IDENTITY, nullptr));
  // Set before any step that can fail, because the error messages, including those of
  // read_identity, name this path.
  self->path = g_build_filename (state_dir, KUX_IDENTITY_FILE_NAME, nullptr);

  if (!make_state_dir (state_dir, error))
    return nullptr;
  // A file that exists but turns out unusable is not replaced: the checks below report it, and
  // removing it or renewing is left to the administrator. A silent replacement would change the
  // pin that peers may have stored.
  if ((renew || !g_file_test (self->path, G_FILE_TEST_EXISTS)) && !write_identity (self->path, error))
    {
      g_prefix_error (error, "Cannot make the identity %s: ", self->path);
      return nullptr;
    }

  // Comes before the content is read, so a key that others may have read is refused and not used.
  if (!check_key_file (self->path, error))
    return nullptr;
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (self->path, &contents, &length, error) || !read_identity (self, contents, length, error))
    return nullptr;

  /* Without a TLS backend the identity is still shown; connections that
   * ask for TLS then fail. */
  g_autoptr (GError) tls_error = nullptr;
  // contents still holds key and certificate, and the TLS object needs both to prove its identity
  // in a handshake; certificate_pem would not do.
  self->certificate = g_tls_certificate_new_from_pem (contents, static_cast<gssize> (length), &tls_error);
  if (self->certificate == nullptr)
    g_warning ("The identity cannot be used for TLS: %s", tls_error->message);
  // Takes the reference out of the g_autoptr, which would otherwise drop it on return.
  return KUX_IDENTITY (g_steal_pointer (&self));
}

GTlsCertificate *
kux_identity_get_certificate (KuxIdentity *identity)
{
  g_return_val_if_fail (KUX_IS_IDENTITY (identity), nullptr);
  // Lent, not a new reference, and NULL when GIO could not load the identity for TLS; callers have
  // to handle that.
  return identity->certificate;
}

const gchar *
kux_identity_get_sha256 (KuxIdentity *identity)
{
  g_return_val_if_fail (KUX_IS_IDENTITY (identity), nullptr);
  // Lent: valid as long as the identity lives, and not to be freed.
  return identity->sha256;
}

const gchar *
kux_identity_get_certificate_pem (KuxIdentity *identity)
{
  g_return_val_if_fail (KUX_IS_IDENTITY (identity), nullptr);
  return identity->certificate_pem;
}

const gchar *
kux_identity_get_path (KuxIdentity *identity)
{
  g_return_val_if_fail (KUX_IS_IDENTITY (identity), nullptr);
  return identity->path;
}

// The pin of any certificate, such as one a peer presents, in the form kux_identity_get_sha256
// uses. NULL when the TLS backend gives no DER form; otherwise the caller frees it.
gchar *
kux_identity_certificate_sha256 (GTlsCertificate *certificate)
{
  g_return_val_if_fail (G_IS_TLS_CERTIFICATE (certificate), nullptr);

  g_autoptr (GByteArray) der = nullptr;
  // Hands over a reference to the byte array, which g_autoptr drops once the checksum has been
  // made.
  g_object_get (certificate, "certificate", &der, nullptr);
  if (der == nullptr)
    return nullptr;
  return g_compute_checksum_for_data (G_CHECKSUM_SHA256, der->data, der->len);
}

// Turns a pin typed or configured by a user into the form the SHA-256 functions here give, or NULL
// if it is not one. The caller frees the result.
gchar *
kux_identity_parse_pin (const gchar *text)
{
  // The length must match exactly, so surrounding spaces or colons between the bytes are refused,
  // not stripped.
  if (text == nullptr || strlen (text) != KUX_IDENTITY_PIN_LENGTH)
    return nullptr;
  for (const gchar *c = text; *c != '\0'; c++)
    if (!g_ascii_isxdigit (*c))
      return nullptr;
  // GLib writes checksums in lower case, so "AB12" has to become "ab12" before a plain string
  // comparison can match.
  return g_ascii_strdown (text, -1);
}

static void
kux_identity_class_init (KuxIdentityClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kux_identity_finalize;
}
