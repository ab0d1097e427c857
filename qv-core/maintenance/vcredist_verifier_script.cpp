// The PowerShell verifier that authenticates the shipped VC++ runtime installer
// and only then starts it. Kept as the exact text the program hands to Windows
// PowerShell; it is stored with a byte-order mark like the file setup signs, and
// the mark is dropped before use.
#include "qv-core/maintenance/vcredist_verifier_script.h"

namespace qv {
namespace {

// The mark stands in an ordinary literal because raw strings do not process escapes. Everything
// between the PS1 delimiters is script text, so a note added there changes the bytes handed over.
// The script opens the installer without write sharing, then checks its SHA-256, WinVerifyTrust,
// the Authenticode status, the signer's name and the certificate chain. With -Run it starts the
// installer while that handle is still open, and passes on its exit code. It exits with 1 on a
// failed check and 1223 when the elevation prompt is declined. The line starting with '@ must stay
// unindented, or PowerShell will not end the here-string.
constexpr std::string_view kScript = "\xEF\xBB\xBF" R"PS1([CmdletBinding()]
param(
  [Parameter(Mandatory = $true)][ValidateNotNullOrEmpty()][string]$Path,
  [Parameter(Mandatory = $true)][ValidatePattern('^[A-Fa-f0-9]{64}$')][string]$ExpectedSha256,
  [switch]$Run,
  [switch]$Elevate,
  [string]$Arguments = '',
  [ValidateSet('zh-CN', 'en')][string]$Lang = 'zh-CN'
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

function Qv-T([string]$Zh, [string]$En) {
  if ($Lang -eq 'en') { return $En }
  return $Zh
}

function Qv-Fail([string]$Reason) {
  throw [System.Exception]::new($Reason)
}

function Get-QvDerGeneralizedTime([byte[]]$Bytes) {
  for ($i = 0; $i -lt $Bytes.Length - 1; $i++) {
    if ($Bytes[$i] -ne 0x18) { continue }
    $len = [int]$Bytes[$i + 1]
    if ($len -lt 15 -or $len -gt 24) { continue }
    if ($i + 2 + $len -gt $Bytes.Length) { continue }
    $text = [System.Text.Encoding]::ASCII.GetString($Bytes, $i + 2, $len)
    $m = [regex]::Match($text, '^(\d{14})(\.\d+)?Z$')
    if (-not $m.Success) { continue }
    $t = [datetime]::ParseExact($m.Groups[1].Value, 'yyyyMMddHHmmss',
      [System.Globalization.CultureInfo]::InvariantCulture,
      [System.Globalization.DateTimeStyles]::AssumeUniversal -bor [System.Globalization.DateTimeStyles]::AdjustToUniversal)
    return $t
  }
  return $null
}

function Get-QvSignatureCms([System.IO.Stream]$Stream) {
  $saved = $Stream.Position
  try {
    $reader = [System.IO.BinaryReader]::new($Stream, [System.Text.Encoding]::ASCII, $true)
    $length = $Stream.Length
    $Stream.Position = 0x3C
    $pe = $reader.ReadInt32()
    if ($pe -le 0 -or ($pe + 160) -gt $length) { return $null }
    $Stream.Position = $pe
    if ($reader.ReadUInt32() -ne 0x00004550) { return $null }
    $Stream.Position = $pe + 24
    $magic = $reader.ReadUInt16()
    if ($magic -eq 0x20B) { $dirs = $pe + 24 + 112 }
    elseif ($magic -eq 0x10B) { $dirs = $pe + 24 + 96 }
    else { return $null }
    $Stream.Position = $dirs + 32
    $certOffset = [int64]$reader.ReadUInt32()
    $certSize = [int64]$reader.ReadUInt32()
    if ($certOffset -le 0 -or $certSize -lt 8 -or ($certOffset + $certSize) -gt $length) { return $null }
    $Stream.Position = $certOffset
    $entryLength = [int64]$reader.ReadUInt32()
    [void]$reader.ReadUInt16()
    $certType = $reader.ReadUInt16()
    if ($certType -ne 2 -or $entryLength -le 8 -or $entryLength -gt $certSize) { return $null }
    $blob = $reader.ReadBytes([int]($entryLength - 8))
    Add-Type -AssemblyName System.Security
    $cms = [System.Security.Cryptography.Pkcs.SignedCms]::new()
    $cms.Decode($blob)
    if ($cms.SignerInfos.Count -lt 1) { return $null }
    return $cms
  } catch {
    return $null
  } finally {
    $Stream.Position = $saved
  }
}

function Get-QvTimestampTime($Cms) {
  try {
    $signer = $Cms.SignerInfos[0]
    foreach ($counter in $signer.CounterSignerInfos) {
      foreach ($attr in $counter.SignedAttributes) {
        if ($attr.Oid.Value -eq '1.2.840.113549.1.9.5') {
          $st = [System.Security.Cryptography.Pkcs.Pkcs9SigningTime]::new($attr.Values[0].RawData)
          return $st.SigningTime.ToUniversalTime()
        }
      }
    }
    foreach ($attr in $signer.UnsignedAttributes) {
      if ($attr.Oid.Value -eq '1.3.6.1.4.1.311.3.3.1') {
        $token = [System.Security.Cryptography.Pkcs.SignedCms]::new()
        $token.Decode($attr.Values[0].RawData)
        return Get-QvDerGeneralizedTime $token.ContentInfo.Content
      }
    }
  } catch {
    return $null
  }
  return $null
}

function Invoke-QvVcredistWinVerifyTrust([string]$FullPath) {
  if (-not ('QvVcredistWinTrust' -as [type])) {
    Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
public static class QvVcredistWinTrust {
  [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
  public struct WINTRUST_FILE_INFO {
    public uint cbStruct;
    public string pcwszFilePath;
    public IntPtr hFile;
    public IntPtr pgKnownSubject;
  }
  [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
  public struct WINTRUST_DATA {
    public uint cbStruct;
    public IntPtr pPolicyCallbackData;
    public IntPtr pSIPClientData;
    public uint dwUIChoice;
    public uint fdwRevocationChecks;
    public uint dwUnionChoice;
    public IntPtr pFile;
    public uint dwStateAction;
    public IntPtr hWVTStateData;
    public IntPtr pwszURLReference;
    public uint dwProvFlags;
    public uint dwUIContext;
    public IntPtr pSignatureSettings;
  }
  [DllImport("wintrust.dll", CharSet = CharSet.Unicode)]
  public static extern int WinVerifyTrust(IntPtr hwnd, ref Guid action, IntPtr data);
}
'@
  }
  $fileInfo = New-Object QvVcredistWinTrust+WINTRUST_FILE_INFO
  $fileInfo.cbStruct = [uint32][System.Runtime.InteropServices.Marshal]::SizeOf([type][QvVcredistWinTrust+WINTRUST_FILE_INFO])
  $fileInfo.pcwszFilePath = $FullPath
  $filePtr = [System.Runtime.InteropServices.Marshal]::AllocHGlobal([int]$fileInfo.cbStruct)
  $dataPtr = [IntPtr]::Zero
  try {
    [System.Runtime.InteropServices.Marshal]::StructureToPtr($fileInfo, $filePtr, $false)
    $data = New-Object QvVcredistWinTrust+WINTRUST_DATA
    $data.cbStruct = [uint32][System.Runtime.InteropServices.Marshal]::SizeOf([type][QvVcredistWinTrust+WINTRUST_DATA])
    $data.dwUIChoice = 2
    $data.fdwRevocationChecks = 1
    $data.dwUnionChoice = 1
    $data.pFile = $filePtr
    $data.dwStateAction = 0
    $data.dwProvFlags = 0x1000 -bor 0x2000
    $dataPtr = [System.Runtime.InteropServices.Marshal]::AllocHGlobal([int]$data.cbStruct)
    [System.Runtime.InteropServices.Marshal]::StructureToPtr($data, $dataPtr, $false)
    $action = [Guid]'00AAC56B-CD44-11D0-8CC2-00C04FC295EE'
    return [QvVcredistWinTrust]::WinVerifyTrust([IntPtr]::Zero, [ref]$action, $dataPtr)
  } finally {
    if ($dataPtr -ne [IntPtr]::Zero) {
      [System.Runtime.InteropServices.Marshal]::DestroyStructure($dataPtr, [type][QvVcredistWinTrust+WINTRUST_DATA])
      [System.Runtime.InteropServices.Marshal]::FreeHGlobal($dataPtr)
    }
    [System.Runtime.InteropServices.Marshal]::DestroyStructure($filePtr, [type][QvVcredistWinTrust+WINTRUST_FILE_INFO])
    [System.Runtime.InteropServices.Marshal]::FreeHGlobal($filePtr)
  }
}

$stream = $null
$exitCode = 1
try {
  if ($Elevate -and -not $Run) {
    Qv-Fail (Qv-T '-Elevate 必须与 -Run 一起使用。' '-Elevate must be used together with -Run.')
  }
  $item = Get-Item -LiteralPath $Path -Force
  if ($item.PSIsContainer -or -not [string]::Equals($item.Extension, '.exe', [System.StringComparison]::OrdinalIgnoreCase)) {
    Qv-Fail (Qv-T '认证目标不是现有的 EXE 文件。' 'The target is not an existing EXE file.')
  }
  if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
    Qv-Fail (Qv-T '认证目标不能是重解析点。' 'The target cannot be a reparse point.')
  }
  $fullPath = $item.FullName
  # Held until the end: the file that runs is the file that was checked.
  $stream = [System.IO.File]::Open($fullPath, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
  $sha = [System.Security.Cryptography.SHA256]::Create()
  try {
    $digest = ([System.BitConverter]::ToString($sha.ComputeHash($stream)) -replace '-', '').ToLowerInvariant()
  } finally {
    $sha.Dispose()
  }
  $stream.Position = 0
  if (-not [string]::Equals($digest, $ExpectedSha256, [System.StringComparison]::OrdinalIgnoreCase)) {
    Qv-Fail (Qv-T 'SHA-256 与受信任清单不匹配。' 'The SHA-256 does not match the trusted list.')
  }
  if ((Invoke-QvVcredistWinVerifyTrust $fullPath) -ne 0) {
    Qv-Fail (Qv-T 'WinVerifyTrust 未确认 Authenticode 信任链。' 'WinVerifyTrust did not confirm the Authenticode trust chain.')
  }
  $sig = Get-AuthenticodeSignature -LiteralPath $fullPath
  if ($sig.Status -ne 'Valid' -or $null -eq $sig.SignerCertificate) {
    Qv-Fail (Qv-T 'Authenticode 状态不是 Valid。' 'The Authenticode status is not Valid.')
  }
  $subject = $sig.SignerCertificate.Subject
  if ($subject -notmatch '(^|,\s*)CN=Microsoft Corporation(,|$)' -or $subject -notmatch '(^|,\s*)O=Microsoft Corporation(,|$)') {
    Qv-Fail (Qv-T 'Authenticode 签发者不是 Microsoft Corporation。' 'The Authenticode signer is not Microsoft Corporation.')
  }
  $chain = [System.Security.Cryptography.X509Certificates.X509Chain]::new()
  $chain.ChainPolicy.RevocationMode = [System.Security.Cryptography.X509Certificates.X509RevocationMode]::NoCheck
  $chain.ChainPolicy.VerificationFlags = [System.Security.Cryptography.X509Certificates.X509VerificationFlags]::NoFlag
  $cms = Get-QvSignatureCms $stream
  if ($null -ne $cms -and $cms.SignerInfos[0].Certificate -and
      $cms.SignerInfos[0].Certificate.Thumbprint -eq $sig.SignerCertificate.Thumbprint) {
    [void]$chain.ChainPolicy.ExtraStore.AddRange($cms.Certificates)
    if ($null -ne $sig.TimeStamperCertificate) {
      $when = Get-QvTimestampTime $cms
      if ($null -ne $when) { $chain.ChainPolicy.VerificationTime = $when.ToLocalTime() }
    }
  }
  if (-not $chain.Build($sig.SignerCertificate)) {
    Qv-Fail (Qv-T 'Microsoft 签名证书链无效。' 'The Microsoft signing certificate chain is not valid.')
  }
  if ($Run) {
    $start = @{ FilePath = $fullPath; Wait = $true; PassThru = $true; WindowStyle = 'Hidden' }
    if ($Arguments -ne '') { $start.ArgumentList = $Arguments }
    if ($Elevate) { $start.Verb = 'RunAs' }
    $proc = $null
    try {
      $proc = Start-Process @start
    } catch [System.ComponentModel.Win32Exception] {
      if (-not ($Elevate -and $_.Exception.NativeErrorCode -eq 1223)) { throw }
      [Console]::Error.Write((Qv-T 'Windows 权限确认被拒绝，VC++ 运行库未安装。' 'The Windows permission prompt was declined. The VC++ runtime was not installed.'))
      $exitCode = 1223
    }
    if ($null -ne $proc) { $exitCode = $proc.ExitCode }
  } else {
    [Console]::Out.Write((Qv-T 'VC++ 安装资源认证通过。' 'VC++ installer verified.'))
    $exitCode = 0
  }
} catch {
  [Console]::Error.Write((Qv-T 'VC++ 安装资源认证失败：' 'VC++ installer check failed: ') + $_.Exception.Message)
  $exitCode = 1
} finally {
  if ($null -ne $stream) { $stream.Dispose() }
}
exit $exitCode
)PS1";

}  // namespace

// The literal byte for byte, mark included. Windows PowerShell reads a script file without the
// mark in the system's ANSI code page, which would garble the Chinese messages. The view points at
// static storage, so it stays valid for the whole run.
std::string_view vcredist_verifier_script_stored() { return kScript; }

// The same text without the mark, for use as script text rather than as a file. It is a view into
// the same literal, so nothing is copied and the caller has nothing to free.
std::string_view vcredist_verifier_script() {
  std::string_view s = kScript;
  // The mark is one character, U+FEFF, but three bytes in UTF-8, hence 3. Testing for it first
  // means a literal stored without the mark would come back whole instead of losing the start of
  // "[CmdletBinding()]".
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

}  // namespace qv
