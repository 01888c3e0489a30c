#!/bin/bash
# Builds kux-usbservice.msi from a staged folder (the three programs, GIO's
# TLS module in lib/gio/modules and the DLLs they import, as windows/smoke.sh
# stages them):
#
#   bash windows/build-msi.sh STAGE_DIR OUTPUT.msi [VERSION]
#
# 1. wixl-heat lists the staged DLLs as the component group "Dlls", so the
#    package carries exactly what was staged;
# 2. wixl builds windows/kux-usbservice.wxs with that list;
# 3. msibuild adds what wixl 0.101 cannot express in the .wxs: the tools'
#    folder on the system PATH (the Environment table), the service's
#    recovery actions (the MsiServiceConfigFailureActions table), each with
#    its standard action, and the replacing of an installed package of the
#    same version.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
STAGE="${1:?usage: build-msi.sh STAGE_DIR OUTPUT.msi [VERSION]}"
OUT="${2:?usage: build-msi.sh STAGE_DIR OUTPUT.msi [VERSION]}"
VERSION="${3:-$(sed -nE "s/^[[:space:]]*version : '([^']+)'.*/\1/p" "$HERE/../meson.build" | head -n 1)}"

for tool in wixl wixl-heat msibuild; do
  command -v "$tool" >/dev/null || { echo "build-msi: $tool is missing (apt-get install wixl msitools)" >&2; exit 1; }
done
for exe in kux-usbservice.exe kuxctl.exe kux-remote.exe lib/gio/modules/libgioopenssl.dll; do
  [ -f "$STAGE/$exe" ] || { echo "build-msi: $STAGE/$exe is missing" >&2; exit 1; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

(cd "$STAGE" && ls -1 -- *.dll) \
  | wixl-heat --prefix "" --directory-ref INSTALLDIR --component-group Dlls --var var.StageDir --win64 \
  > "$WORK/dlls.wxs"

# wixl finds sources only by a relative path: it runs in the stage.
OUT="$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")"
rm -f "$OUT"
(cd "$STAGE" && wixl -a x64 -D StageDir=. -D Version="$VERSION" -D Win64=yes -o "$OUT" \
   "$HERE/kux-usbservice.wxs" "$WORK/dlls.wxs")

# Environment: "=-*PATH" sets the system variable on install and takes the
# part back on removal; "[~];" keeps what PATH held and appends.
# Failure actions: restart (1) one minute after each of the first three
# failures; the count goes back to zero after a day (86400 s).  Event 1:
# on install.
msibuild "$OUT" -q "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)"
msibuild "$OUT" -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('ToolsPath', '=-*PATH', '[~];[INSTALLDIR]', 'Tools')"
msibuild "$OUT" -q "CREATE TABLE \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Event\` INT NOT NULL, \`ResetPeriod\` LONG, \`RebootMessage\` CHAR(255) LOCALIZABLE, \`Command\` CHAR(255) LOCALIZABLE, \`Actions\` CHAR(255), \`DelayActions\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfigFailureActions\`)"
msibuild "$OUT" -q "INSERT INTO \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\`, \`Name\`, \`Event\`, \`ResetPeriod\`, \`Actions\`, \`DelayActions\`, \`Component_\`) VALUES ('ServiceRecovery', 'KuxUsbService', 1, 86400, '1[~]1[~]1', '60000[~]60000[~]60000', 'Service')"
msibuild "$OUT" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$OUT" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"
msibuild "$OUT" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('MsiConfigureServices', 5850)"
# A package of the same version replaces the installed one (a rebuild has a
# new product code): the upgrade row's maximum is inclusive (0x200).
UPGRADE_CODE=$(msiinfo export "$OUT" Upgrade | tr -d '\r' | awk -F '\t' '$7 == "WIX_UPGRADE_DETECTED" { print $1; exit }')
msibuild "$OUT" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$OUT" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$UPGRADE_CODE', '$VERSION', 513, 'WIX_UPGRADE_DETECTED')"
# The service's command line may be given on an elevated install too.
msibuild "$OUT" -q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVICE_ARGUMENTS' WHERE \`Property\` = 'SecureCustomProperties'"

echo "build-msi: $OUT ($(cd "$STAGE" && find . -type f | sort | tr '\n' ' '))"
