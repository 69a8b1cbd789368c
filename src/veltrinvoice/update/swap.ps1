# VeltrinVoice update helper. Waits for the app to end, moves the old build aside, moves the
# new one into its place (moving the old one back when that fails), starts the app again and,
# after a good swap, removes the old build and the staging folder.
# Paths are only ever used literally (.NET calls, -LiteralPath): brackets, quotes and dollars
# in an install path mean nothing here. This file stays ASCII: Windows PowerShell reads a
# script without a byte-order mark in the system's code page.
param(
  [Parameter(Mandatory = $true)][int]$AppPid,
  [Parameter(Mandatory = $true)][string]$AppDir,
  [Parameter(Mandatory = $true)][string]$NewApp,
  [Parameter(Mandatory = $true)][string]$Exe,
  [Parameter(Mandatory = $true)][string]$Work,
  [Parameter(Mandatory = $true)][string]$LogFile
)

$ErrorActionPreference = 'Continue'

$WaitMs = 180000
$SettleMs = 1000
$MoveTries = 20
$MoveStepMs = 1000

# First act: prove to the app that the helper runs.
try {
  $marker = [System.IO.Path]::Combine([System.IO.Path]::GetDirectoryName($LogFile), 'helper.started')
  [System.IO.File]::WriteAllText($marker, [string]$PID)
} catch {}

function Write-Log([string]$Message) {
  try {
    $line = (Get-Date).ToString('o') + '  ' + $Message + [Environment]::NewLine
    [System.IO.File]::AppendAllText($LogFile, $line, (New-Object System.Text.UTF8Encoding($false)))
  } catch {}
}

Write-Log "helper start pid=$AppPid app=$AppDir new=$NewApp"

try {
  $app = Get-Process -Id $AppPid -ErrorAction Stop
  if (-not $app.WaitForExit($WaitMs)) { Write-Log 'app still running, going on' }
} catch {}
Start-Sleep -Milliseconds $SettleMs

$Old = $AppDir + '.old-' + (Get-Date -Format 'yyyyMMddHHmmss')

# A rename, tried $MoveTries times; never into something that is in the way.
function Move-WithRetry([string]$Label, [string]$From, [string]$To) {
  for ($i = 1; $i -le $MoveTries; $i++) {
    try {
      if ([System.IO.Directory]::Exists($To) -or [System.IO.File]::Exists($To)) { throw "$To is in the way" }
      [System.IO.Directory]::Move($From, $To)
      return $true
    } catch {
      Write-Log ("$Label failed (attempt $i/$MoveTries): " + $_.Exception.Message)
      if ($i -lt $MoveTries) { Start-Sleep -Milliseconds $MoveStepMs }
    }
  }
  return $false
}

# Removes a folder without following links or junctions: a link is removed itself, never what
# it points at.
function Remove-Tree([string]$Path) {
  try {
    if (-not [System.IO.Directory]::Exists($Path)) { return }
    $info = New-Object System.IO.DirectoryInfo($Path)
    if ($info.Attributes -band [System.IO.FileAttributes]::ReparsePoint) { $info.Delete(); return }
    foreach ($child in $info.GetFileSystemInfos()) {
      if ($child -is [System.IO.DirectoryInfo]) {
        Remove-Tree $child.FullName
      } else {
        $child.Attributes = [System.IO.FileAttributes]::Normal
        $child.Delete()
      }
    }
    $info.Delete()
  } catch {}
}

$swapped = $false
if (Move-WithRetry 'move-aside' $AppDir $Old) {
  if (Move-WithRetry 'swap-in' $NewApp $AppDir) {
    $swapped = $true
    Write-Log 'swap ok'
  } else {
    Write-Log 'swap-in failed, rolling back'
    [void](Move-WithRetry 'rollback' $Old $AppDir)
  }
} else {
  Write-Log 'move-aside failed'
}

try {
  $start = New-Object System.Diagnostics.ProcessStartInfo
  $start.FileName = $Exe
  $start.WorkingDirectory = $AppDir
  $start.UseShellExecute = $false
  [void][System.Diagnostics.Process]::Start($start)
  Write-Log 'relaunched'
} catch {
  Write-Log ('relaunch failed: ' + $_.Exception.Message)
}

if ($swapped) {
  Remove-Tree $Old
  Remove-Tree $Work
}

Write-Log 'helper done'
