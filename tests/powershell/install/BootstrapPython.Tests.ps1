# bootstrap-python.ps1 loaded as its callers load it, against a local server that
# serves a small fixture runtime archive; the expected size, digest and address
# are set on the script's own variables after loading it.

BeforeAll {
    . (Join-Path $PSScriptRoot '../../../payload/installer/bootstrap-python.ps1')

    $script:Fixtures = Join-Path ([System.IO.Path]::GetTempPath()) ('volmar fixtures ' + [guid]::NewGuid().ToString('N').Substring(0, 8))
    [void][System.IO.Directory]::CreateDirectory($script:Fixtures)
    Add-Type -AssemblyName System.IO.Compression
    function New-FixtureArchive {
        param([string]$Name, [hashtable]$Entries)
        $path = Join-Path $script:Fixtures $Name
        $zip = [System.IO.Compression.ZipFile]::Open($path, [System.IO.Compression.ZipArchiveMode]::Create)
        try {
            foreach ($entry in $Entries.Keys) {
                $stream = $zip.CreateEntry($entry).Open()
                $bytes = [System.Text.Encoding]::UTF8.GetBytes($Entries[$entry])
                $stream.Write($bytes, 0, $bytes.Length)
                $stream.Dispose()
            }
        }
        finally { $zip.Dispose() }
        return [pscustomobject]@{
            Name = $Name
            Size = [long](New-Object System.IO.FileInfo $path).Length
            Sha256 = (Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash.ToLowerInvariant()
        }
    }
    # The embeddable distribution's own path configuration, as it comes in the archive.
    $script:ArchivePth = "python313.zip`n.`n`n# Uncomment to run site.main() automatically`n#import site`n"
    $script:Runtime = New-FixtureArchive 'runtime.zip' @{
        'python.exe' = "#!/bin/sh`nexec /usr/bin/python3 `"`$@`"`n"
        'python313._pth' = $script:ArchivePth
        'python313.zip' = 'library'
    }
    $script:NoPython = New-FixtureArchive 'no-python.zip' @{ 'python313._pth' = $script:ArchivePth }

    $script:ServerLog = Join-Path $script:Fixtures 'requests.log'
    $info = New-Object System.Diagnostics.ProcessStartInfo('/usr/bin/python3')
    foreach ($a in @((Join-Path $PSScriptRoot 'fixture_server.py'), $script:Fixtures, $script:ServerLog)) { $info.ArgumentList.Add($a) }
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $script:Server = [System.Diagnostics.Process]::Start($info)
    $script:Base = 'http://127.0.0.1:' + $script:Server.StandardOutput.ReadLine()

    function Get-Requests {
        if (-not [System.IO.File]::Exists($script:ServerLog)) { return ,@() }
        return ,@(Get-Content -LiteralPath $script:ServerLog)
    }

    function Get-ExpectedPth {
        param([string]$InstallHome)
        return "python313.zip`n.`n" + $InstallHome + "\app\installer`n" + $InstallHome + "\bootstrap\site-packages`nimport site`n"
    }
}

AfterAll {
    $script:Server.StandardInput.Close()
    if (-not $script:Server.WaitForExit(10000)) { $script:Server.Kill() }
    Remove-Item -LiteralPath $script:Fixtures -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Get-VolmarPython' {
    BeforeEach {
        $script:Root = Join-Path ([System.IO.Path]::GetTempPath()) ('volmar bootstrap ' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $script:InstallHome = Join-Path $script:Root 'Пользователь/VOLMAR-Tervane'
        [void][System.IO.Directory]::CreateDirectory($script:InstallHome)
        $script:RuntimeFolder = Join-Path $script:InstallHome 'bootstrap/python-3.13.7'
        $script:Interpreter = Join-Path $script:RuntimeFolder 'python.exe'
        if ([System.IO.File]::Exists($script:ServerLog)) { [System.IO.File]::Delete($script:ServerLog) }

        $VolmarPythonArchiveSize = $script:Runtime.Size
        $VolmarPythonArchiveSha256 = $script:Runtime.Sha256
        $VolmarPythonDownloadUri = $script:Base + '/ok/runtime.zip'
        Mock Test-VolmarPythonPlatform { $true }
        Mock Start-Sleep { }
    }
    AfterEach {
        Remove-Item -LiteralPath $script:Root -Recurse -Force -ErrorAction SilentlyContinue
    }

    It 'fetches, unpacks and configures a runtime once; a second call only checks it' {
        $path = Get-VolmarPython $script:InstallHome

        $path | Should -BeExactly $script:Interpreter
        $path | Should -Exist
        [System.IO.File]::ReadAllText((Join-Path $script:RuntimeFolder 'python313._pth')) | Should -BeExactly (Get-ExpectedPth $script:InstallHome)
        [System.IO.File]::ReadAllBytes((Join-Path $script:RuntimeFolder 'python313._pth'))[0] | Should -Be ([byte][char]'p')
        # Nothing but the runtime is left in bootstrap.
        @(Get-ChildItem -LiteralPath (Join-Path $script:InstallHome 'bootstrap') -Name) | Should -Be @('python-3.13.7')
        [System.Net.ServicePointManager]::SecurityProtocol | Should -Be ([System.Net.SecurityProtocolType]::Tls12)
        (Get-Requests) | Should -Be @('/ok/runtime.zip')
        Should -Invoke Start-Sleep -Times 0 -Exactly

        Get-VolmarPython $script:InstallHome | Should -BeExactly $script:Interpreter
        (Get-Requests).Count | Should -Be 1
    }

    It 'fails each of three attempts the same way: <case>' -ForEach @(
        @{ case = 'redirection, not followed'; mode = 'redirect'; message = 'Неверный ответ загрузки Python.' }
        @{ case = 'announced length wrong'; mode = 'length'; message = 'Неверный ответ загрузки Python.' }
        @{ case = 'unannounced body too long'; mode = 'long'; message = 'Превышен размер Python.' }
        @{ case = 'unannounced body too short'; mode = 'short'; message = 'Контрольная сумма Python не совпала.' }
        @{ case = 'wrong digest'; mode = 'digest'; message = 'Контрольная сумма Python не совпала.' }
        @{ case = 'error status'; mode = 'missing'; message = '*404*' }
    ) {
        $VolmarPythonDownloadUri = $script:Base + "/$mode/runtime.zip"

        { Get-VolmarPython $script:InstallHome } | Should -Throw -ExpectedMessage $message

        (Get-Requests) | Should -Be @("/$mode/runtime.zip", "/$mode/runtime.zip", "/$mode/runtime.zip")
        Should -Invoke Start-Sleep -Times 1 -Exactly -ParameterFilter { $Seconds -eq 1 }
        Should -Invoke Start-Sleep -Times 1 -Exactly -ParameterFilter { $Seconds -eq 2 }
        $script:RuntimeFolder | Should -Not -Exist
        # The next call starts afresh: the failed fetch folder is not reused.
        $VolmarPythonDownloadUri = $script:Base + '/ok/runtime.zip'
        Get-VolmarPython $script:InstallHome | Should -BeExactly $script:Interpreter
    }

    It 'succeeds on a later attempt after <failures> failed' -ForEach @(@{ failures = 1 }, @{ failures = 2 }) {
        $VolmarPythonDownloadUri = $script:Base + "/flaky-$failures/runtime.zip"

        Get-VolmarPython $script:InstallHome | Should -BeExactly $script:Interpreter

        (Get-Requests).Count | Should -Be ($failures + 1)
        Should -Invoke Start-Sleep -Times 1 -Exactly -ParameterFilter { $Seconds -eq 1 }
        Should -Invoke Start-Sleep -Times ($failures - 1) -Exactly -ParameterFilter { $Seconds -eq 2 }
    }

    It 'refuses a verified archive without an interpreter' {
        $VolmarPythonArchiveSize = $script:NoPython.Size
        $VolmarPythonArchiveSha256 = $script:NoPython.Sha256
        $VolmarPythonDownloadUri = $script:Base + '/ok/no-python.zip'

        { Get-VolmarPython $script:InstallHome } | Should -Throw -ExpectedMessage 'Python отсутствует в проверенном архиве.'
        $script:RuntimeFolder | Should -Not -Exist
    }

    It 'stops before touching anything: <case>' -ForEach @(
        @{ case = 'older Windows'; platform = $false; prepare = { }; message = 'Требуется Windows 10/11 x64.' }
        @{ case = 'home is a link'; platform = $true; message = 'Ссылка в каталоге VOLMAR. Установка остановлена.'
           prepare = { $t = Join-Path $script:Root 'real home'; [void](New-Item -ItemType Directory $t); Remove-Item -LiteralPath $script:InstallHome; [void](New-Item -ItemType SymbolicLink -Path $script:InstallHome -Target $t) } }
        @{ case = 'bootstrap is a link'; platform = $true; message = 'Ссылка в каталоге VOLMAR. Установка остановлена.'
           prepare = { $t = Join-Path $script:Root 'real bootstrap'; [void](New-Item -ItemType Directory $t); [void](New-Item -ItemType SymbolicLink -Path (Join-Path $script:InstallHome 'bootstrap') -Target $t) } }
        @{ case = 'runtime folder is a link'; platform = $true; message = 'Ссылка в каталоге VOLMAR. Установка остановлена.'
           prepare = { $t = Join-Path $script:Root 'real runtime'; [void](New-Item -ItemType Directory $t); [void](New-Item -ItemType Directory (Join-Path $script:InstallHome 'bootstrap')); [void](New-Item -ItemType SymbolicLink -Path $script:RuntimeFolder -Target $t) } }
        @{ case = 'runtime folder without interpreter'; platform = $true; message = 'Незавершённая установка Python. Проверьте папку bootstrap перед восстановлением.'
           prepare = { [void](New-Item -ItemType Directory $script:RuntimeFolder) } }
    ) {
        if (-not $platform) { Mock Test-VolmarPythonPlatform { $false } }
        & $prepare
        $before = @(Get-ChildItem -LiteralPath $script:Root -Recurse -Force | ForEach-Object FullName)

        { Get-VolmarPython $script:InstallHome } | Should -Throw -ExpectedMessage $message

        @(Get-ChildItem -LiteralPath $script:Root -Recurse -Force | ForEach-Object FullName) | Should -Be $before
        Get-Requests | Should -BeNullOrEmpty
    }

    It 'path configuration: <case>' -ForEach @(
        @{ case = 'as in the archive, no application: rewritten'; active = $false; current = 'archive'; outcome = 'expected' }
        @{ case = 'as expected but in other letter case: kept'; active = $true; current = 'upper'; outcome = 'kept' }
        @{ case = 'naming another home: refused'; active = $false; current = 'other'; outcome = 'refused' }
        @{ case = 'as in the archive, application active: refused'; active = $true; current = 'archive'; outcome = 'refused' }
    ) {
        [void][System.IO.Directory]::CreateDirectory($script:RuntimeFolder)
        [System.IO.File]::WriteAllText($script:Interpreter, 'interpreter')
        $text = switch ($current) {
            'archive' { $script:ArchivePth }
            'upper' { (Get-ExpectedPth $script:InstallHome).ToUpperInvariant() }
            'other' { Get-ExpectedPth (Join-Path $script:Root 'Другой/VOLMAR-Tervane') }
        }
        $pth = Join-Path $script:RuntimeFolder 'python313._pth'
        [System.IO.File]::WriteAllText($pth, $text)
        if ($active) { [System.IO.File]::WriteAllText((Join-Path $script:InstallHome 'active-app.json'), '{}') }

        if ($outcome -eq 'refused') {
            { Get-VolmarPython $script:InstallHome } | Should -Throw -ExpectedMessage 'Конфигурация Python отличается. Закройте игру и восстановите runtime перед обновлением.'
            [System.IO.File]::ReadAllText($pth) | Should -BeExactly $text
        }
        else {
            Get-VolmarPython $script:InstallHome | Should -BeExactly $script:Interpreter
            $want = if ($outcome -eq 'kept') { $text } else { Get-ExpectedPth $script:InstallHome }
            [System.IO.File]::ReadAllText($pth) | Should -BeExactly $want
        }
        Get-Requests | Should -BeNullOrEmpty
    }

    It 'configures a runtime fetched again beside an active application' {
        # The interpreter went missing (quarantined) and the player removed the
        # incomplete folder: the application is still active.
        [System.IO.File]::WriteAllText((Join-Path $script:InstallHome 'active-app.json'), '{}')

        Get-VolmarPython $script:InstallHome | Should -BeExactly $script:Interpreter

        [System.IO.File]::ReadAllText((Join-Path $script:RuntimeFolder 'python313._pth')) | Should -BeExactly (Get-ExpectedPth $script:InstallHome)
        # And the call after it passes the check instead of stopping at it.
        Get-VolmarPython $script:InstallHome | Should -BeExactly $script:Interpreter
    }

    It 'asks a proxy with the signed-in user''s credentials' {
        $saved = [System.Net.WebRequest]::DefaultWebProxy
        try {
            [System.Net.WebRequest]::DefaultWebProxy = New-Object System.Net.WebProxy('http://127.0.0.1:9')
            $request = New-VolmarPythonRequest
            $request.Proxy.Credentials | Should -Be ([System.Net.CredentialCache]::DefaultCredentials)
            $request.AllowAutoRedirect | Should -BeFalse
            $request.Timeout | Should -Be 30000
            $request.ReadWriteTimeout | Should -Be 30000
        }
        finally {
            [System.Net.WebRequest]::DefaultWebProxy = $saved
        }
    }
}

Describe 'Move-VolmarPythonRuntimeFolder' {
    BeforeEach {
        $script:Root = Join-Path ([System.IO.Path]::GetTempPath()) ('volmar move ' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $script:Source = Join-Path $script:Root 'python-stage-1/runtime'
        $script:Target = Join-Path $script:Root 'python-3.13.7'
        [void][System.IO.Directory]::CreateDirectory($script:Source)
        [System.IO.File]::WriteAllText((Join-Path $script:Source 'python.exe'), 'interpreter')
        # The rename is denied, as on Windows while a scanner holds a file in the
        # folder: for root by making the folder immutable, for anyone else by
        # taking the write permission from the folder that holds it.
        $script:Stage = Split-Path -Parent $script:Source
        function script:Set-RenameDenied {
            param([bool]$Denied)
            if ((& id -u) -eq '0') { & chattr ($(if ($Denied) { '+i' } else { '-i' })) $script:Source }
            else { & chmod ($(if ($Denied) { 'a-w' } else { 'u+w' })) $script:Stage }
            if ($LASTEXITCODE -ne 0) { throw 'could not change the folder''s permissions' }
        }
        Set-RenameDenied $true
    }
    AfterEach {
        if (Test-Path -LiteralPath $script:Source) { Set-RenameDenied $false }
        Remove-Item -LiteralPath $script:Root -Recurse -Force -ErrorAction SilentlyContinue
    }

    It 'tries again while access is denied and then moves the folder' {
        $script:Pauses = 0
        Mock Start-Sleep { $script:Pauses++; if ($script:Pauses -eq 3) { Set-RenameDenied $false } }

        Move-VolmarPythonRuntimeFolder $script:Source $script:Target

        Join-Path $script:Target 'python.exe' | Should -Exist
        $script:Source | Should -Not -Exist
        Should -Invoke Start-Sleep -Times 3 -Exactly -ParameterFilter { $Milliseconds -eq 500 }
    }

    It 'gives up with the platform''s error after a few seconds of denial' {
        Mock Start-Sleep { }

        { Move-VolmarPythonRuntimeFolder $script:Source $script:Target } | Should -Throw -ExpectedMessage "*Access to the path*denied*"

        Should -Invoke Start-Sleep -Times 9 -Exactly
        $script:Target | Should -Not -Exist
        Join-Path $script:Source 'python.exe' | Should -Exist
    }

    It 'does not wait on other errors' {
        Set-RenameDenied $false
        [void][System.IO.Directory]::CreateDirectory($script:Target)
        [System.IO.File]::WriteAllText((Join-Path $script:Target 'other'), 'x')
        Mock Start-Sleep { }

        { Move-VolmarPythonRuntimeFolder $script:Source $script:Target } | Should -Throw
        Should -Invoke Start-Sleep -Times 0 -Exactly
    }
}
