# Obtains the private Python runtime of an installation home and keeps its
# module search path pointed at the installed release.
#
# This file is dot-sourced by its callers (Install-Player.ps1, Install-Client.ps1),
# so everything it defines lands in the caller's scope: names carry a Volmar prefix.
# Both callers hold the setup mutex while Get-VolmarPython runs.

# The one pinned runtime. RUNTIME_LOCK.json records the same three values under
# python_windows; the bootstrap keeps its own copy and never reads that file.
$VolmarPythonVersion = '3.13.7'
$VolmarPythonArchiveName = 'python-3.13.7-embed-amd64.zip'
$VolmarPythonArchiveSize = [long]10922561
$VolmarPythonArchiveSha256 = 'f6cca216a359be84797cabb54149ce5e062afb16cc7567eb7fc51cacb2d86b65'
$VolmarPythonDownloadUri = 'https://www.python.org/ftp/python/3.13.7/python-3.13.7-embed-amd64.zip'
$VolmarPythonChunkSize = 65536
$VolmarPythonTimeoutMilliseconds = 30000
$VolmarPythonAttempts = 3
# The runtime folder's rename is tried again while access is denied: antivirus
# software opens freshly written files to scan them.
$VolmarPythonMoveAttempts = 10
$VolmarPythonMovePauseMilliseconds = 500

$VolmarPythonText = @{
    Platform        = 'Требуется Windows 10/11 x64.'
    Link            = 'Ссылка в каталоге VOLMAR. Установка остановлена.'
    Incomplete      = 'Незавершённая установка Python. Проверьте папку bootstrap перед восстановлением.'
    BadResponse     = 'Неверный ответ загрузки Python.'
    TooLarge        = 'Превышен размер Python.'
    Checksum        = 'Контрольная сумма Python не совпала.'
    NoInterpreter   = 'Python отсутствует в проверенном архиве.'
    ConfigDiffers   = 'Конфигурация Python отличается. Закройте игру и восстановите runtime перед обновлением.'
    FetchFolderUsed = 'Папка загрузки Python уже существует: '
}

function Test-VolmarPythonReparsePoint {
    param([string]$Path)
    # GetAttributes looks at the entry itself, not at what a link points to, so a
    # dangling link or junction is still seen. A missing entry is simply not a link.
    try {
        $attributes = [System.IO.File]::GetAttributes($Path)
    }
    catch {
        $inner = Get-VolmarPythonInnerException $_.Exception
        if ($inner -is [System.IO.FileNotFoundException] -or $inner -is [System.IO.DirectoryNotFoundException]) {
            return $false
        }
        throw
    }
    return (($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0)
}

function Get-VolmarPythonInnerException {
    param([System.Exception]$Exception)
    # .NET errors reach a script wrapped in "Exception calling ..." layers; the
    # platform's own text is on the innermost of those wrappers.
    $current = $Exception
    while (($current -is [System.Management.Automation.MethodInvocationException] -or
            $current -is [System.Reflection.TargetInvocationException]) -and
           $null -ne $current.InnerException) {
        $current = $current.InnerException
    }
    return $current
}

# The one question only Windows can answer. A test defines a function of this
# name before the script is loaded, to stand for Windows; a definition that
# exists already is kept. Nothing defines it beforehand on a player's machine.
if (-not (Test-Path 'Function:\Test-VolmarPythonPlatform')) {
    function Test-VolmarPythonPlatform {
        # True on 64-bit Windows 10 or later.
        return ([System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT) -and
            [System.Environment]::Is64BitOperatingSystem -and
            ([System.Environment]::OSVersion.Version.Major -ge 10)
    }
}

function Assert-VolmarPythonPlatform {
    if (-not (Test-VolmarPythonPlatform)) {
        throw $VolmarPythonText.Platform
    }
}

function Assert-VolmarPythonNoLinks {
    param([string[]]$Paths)
    foreach ($path in $Paths) {
        if (Test-VolmarPythonReparsePoint $path) {
            throw $VolmarPythonText.Link
        }
    }
}

function Get-VolmarPythonExpectedConfiguration {
    param([string]$InstallHome)
    # Five LF-ended lines. The home is written exactly as the caller passed it.
    $lines = @(
        'python313.zip',
        '.',
        ($InstallHome + '\app\installer'),
        ($InstallHome + '\bootstrap\site-packages'),
        'import site'
    )
    $text = ''
    foreach ($line in $lines) {
        $text = $text + $line + "`n"
    }
    return $text
}

function Get-VolmarPythonFileSha256 {
    param([string]$Path)
    $sha = [System.Security.Cryptography.SHA256]::Create()
    $stream = [System.IO.File]::OpenRead($Path)
    try {
        $digest = $sha.ComputeHash($stream)
    }
    finally {
        $stream.Dispose()
        $sha.Dispose()
    }
    $hex = New-Object System.Text.StringBuilder
    foreach ($byte in $digest) {
        [void]$hex.Append($byte.ToString('x2'))
    }
    return $hex.ToString()
}

function New-VolmarPythonRequest {
    $request = [System.Net.HttpWebRequest]::Create($VolmarPythonDownloadUri)
    $request.Method = 'GET'
    # A redirect is answered as a wrong response, never followed.
    $request.AllowAutoRedirect = $false
    $request.Timeout = $VolmarPythonTimeoutMilliseconds
    $request.ReadWriteTimeout = $VolmarPythonTimeoutMilliseconds
    # A company proxy that asks who is calling gets the signed-in user, as the
    # browser would answer it; without this every attempt ends with status 407.
    if ($null -ne $request.Proxy) {
        $request.Proxy.Credentials = [System.Net.CredentialCache]::DefaultCredentials
    }
    return $request
}

function Invoke-VolmarPythonDownloadAttempt {
    param([string]$ArchivePath)

    $request = New-VolmarPythonRequest

    # Error statuses (4xx, 5xx) surface here as the platform's own exception. A
    # redirection is a wrong response however the platform chooses to report it.
    try {
        $response = $request.GetResponse()
    }
    catch {
        $inner = Get-VolmarPythonInnerException $_.Exception
        if ($inner -is [System.Net.WebException] -and $inner.Response -is [System.Net.HttpWebResponse]) {
            $code = [int]$inner.Response.StatusCode
            $inner.Response.Dispose()
            if ($code -ge 300 -and $code -le 399) {
                throw $VolmarPythonText.BadResponse
            }
        }
        throw
    }
    try {
        $status = [int]$response.StatusCode
        $announced = $response.ContentLength
        # ContentLength is -1 when the server announces none.
        if ($status -ne 200 -or ($announced -ne -1 -and $announced -ne $VolmarPythonArchiveSize)) {
            throw $VolmarPythonText.BadResponse
        }

        $body = $response.GetResponseStream()
        # FileMode.Create empties a file that an earlier attempt left behind.
        $file = [System.IO.File]::Open($ArchivePath, [System.IO.FileMode]::Create,
            [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $buffer = New-Object byte[] $VolmarPythonChunkSize
            $total = [long]0
            while ($true) {
                $read = $body.Read($buffer, 0, $VolmarPythonChunkSize)
                if ($read -le 0) {
                    break
                }
                $total = $total + $read
                # The cap is checked before the chunk is written, so an oversized
                # answer stops at its first chunk past the limit.
                if ($total -gt $VolmarPythonArchiveSize) {
                    throw $VolmarPythonText.TooLarge
                }
                $file.Write($buffer, 0, $read)
            }
        }
        finally {
            $file.Dispose()
            $body.Dispose()
        }
    }
    finally {
        $response.Dispose()
    }

    $length = (New-Object System.IO.FileInfo $ArchivePath).Length
    if ($length -ne $VolmarPythonArchiveSize) {
        throw $VolmarPythonText.Checksum
    }
    $digest = Get-VolmarPythonFileSha256 $ArchivePath
    if (-not [string]::Equals($digest, $VolmarPythonArchiveSha256, [System.StringComparison]::Ordinal)) {
        throw $VolmarPythonText.Checksum
    }
}

function Invoke-VolmarPythonDownload {
    param([string]$ArchivePath)
    # Pauses after the first and the second failed attempt, in seconds.
    $pauses = @(1, 2)
    for ($attempt = 1; $attempt -le $VolmarPythonAttempts; $attempt++) {
        try {
            Invoke-VolmarPythonDownloadAttempt $ArchivePath
            return
        }
        catch {
            if ($attempt -ge $VolmarPythonAttempts) {
                # The last attempt's own error is the bootstrap's error.
                throw
            }
            Start-Sleep -Seconds $pauses[$attempt - 1]
        }
    }
}

function Move-VolmarPythonRuntimeFolder {
    param([string]$Source, [string]$Target)
    for ($attempt = 1; ; $attempt++) {
        try {
            [System.IO.Directory]::Move($Source, $Target)
            return
        }
        catch {
            $denied = (Get-VolmarPythonInnerException $_.Exception) -is [System.UnauthorizedAccessException]
            if (-not $denied -or $attempt -ge $VolmarPythonMoveAttempts) {
                throw
            }
        }
        Start-Sleep -Milliseconds $VolmarPythonMovePauseMilliseconds
    }
}

function Install-VolmarPythonRuntime {
    param([string]$Bootstrap, [string]$Runtime)

    [void][System.IO.Directory]::CreateDirectory($Bootstrap)
    $fetch = Join-Path $Bootstrap ('python-stage-' + [System.Guid]::NewGuid().ToString('N'))
    if ([System.IO.Directory]::Exists($fetch) -or [System.IO.File]::Exists($fetch)) {
        throw ($VolmarPythonText.FetchFolderUsed + $fetch)
    }
    [void][System.IO.Directory]::CreateDirectory($fetch)

    # Process-wide from here on; the later calls of this process keep TLS 1.2.
    [System.Net.ServicePointManager]::SecurityProtocol = [System.Net.SecurityProtocolType]::Tls12

    $archive = Join-Path $fetch 'python.zip'
    Invoke-VolmarPythonDownload $archive

    $unpacked = Join-Path $fetch 'runtime'
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    [System.IO.Compression.ZipFile]::ExtractToDirectory($archive, $unpacked)

    if (-not [System.IO.File]::Exists((Join-Path $unpacked 'python.exe'))) {
        throw $VolmarPythonText.NoInterpreter
    }

    # One rename inside bootstrap: the runtime folder exists complete or not at all.
    Move-VolmarPythonRuntimeFolder $unpacked $Runtime

    # The fetch folder is read by nothing once the runtime is in place; a failure
    # to tidy it up must not fail an installed runtime.
    try {
        [System.IO.File]::Delete($archive)
        [System.IO.Directory]::Delete($fetch, $false)
    }
    catch {
    }
}

function Update-VolmarPythonConfiguration {
    param([string]$InstallHome, [string]$Runtime, [bool]$Fetched)

    $configuration = Join-Path $Runtime 'python313._pth'
    $expected = Get-VolmarPythonExpectedConfiguration $InstallHome
    # A missing file fails here with the platform's own error.
    $current = [System.IO.File]::ReadAllText($configuration, [System.Text.Encoding]::UTF8)

    if ([string]::Equals($current, $expected, [System.StringComparison]::OrdinalIgnoreCase)) {
        return
    }

    # A configuration that an installation already wrote (it names the home) is
    # never overwritten, nor is any configuration once an application is active:
    # another home's runtime or a running game must not be redirected silently.
    $namesHome = $current.IndexOf('VOLMAR-Tervane', [System.StringComparison]::OrdinalIgnoreCase) -ge 0
    # A runtime that this call has just unpacked still carries the archive's own
    # file, which nothing of ours wrote: it is configured even beside an active
    # application (a runtime fetched again after its interpreter went missing),
    # or that home could never get past this point again.
    $applicationActive = [System.IO.File]::Exists((Join-Path $InstallHome 'active-app.json'))
    if (-not $Fetched -and ($namesHome -or $applicationActive)) {
        throw $VolmarPythonText.ConfigDiffers
    }

    [System.IO.File]::WriteAllText($configuration, $expected, (New-Object System.Text.UTF8Encoding($false)))
}

function Get-VolmarPython {
    param([Parameter(Mandatory = $true)][string]$InstallHome)

    Assert-VolmarPythonPlatform

    $bootstrap = Join-Path $InstallHome 'bootstrap'
    $runtime = Join-Path $bootstrap ('python-' + $VolmarPythonVersion)
    $python = Join-Path $runtime 'python.exe'

    Assert-VolmarPythonNoLinks @($InstallHome, $bootstrap, $runtime)

    $fetched = $false
    if (-not [System.IO.File]::Exists($python)) {
        # Only a person can tell what a half-filled runtime folder holds; it is
        # never repaired or removed here.
        if ([System.IO.Directory]::Exists($runtime)) {
            throw $VolmarPythonText.Incomplete
        }
        Install-VolmarPythonRuntime $bootstrap $runtime
        $fetched = $true
    }

    Update-VolmarPythonConfiguration $InstallHome $runtime $fetched

    return $python
}
