# Entry function of the setup window's worker. Setup-Player.ps1 loads this file
# into a fresh runspace for every attempt and calls the function there.

function Invoke-VolmarPayloadInstallation {
    param(
        [Parameter(Mandatory = $true)][string]$ScriptFile,
        [Parameter(Mandatory = $true)][string]$PayloadFolder
    )

    # The procedure ends with "exit 0" or "exit 1", which sets the last exit
    # status; start from 0 so that nothing from before this attempt is read.
    $global:LASTEXITCODE = 0

    & $ScriptFile -PayloadDir $PayloadFolder

    # The window looks for this one property among everything the procedure
    # printed (the engines' own lines pass through the same output).
    New-Object PSObject -Property @{ VolmarSetupResultCode = [int]$global:LASTEXITCODE }
}
