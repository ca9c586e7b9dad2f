// Headless Chromium for the page scripts here: Debian's chromium found on
// PATH, never a downloaded browser, with its background traffic switched off.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

function findChromium() {
    for (const name of ['chromium', 'chromium-browser']) {
        try {
            return execFileSync('which', [name], { encoding: 'utf8' }).trim();
        } catch {
            // not this name; try the next
        }
    }
    throw new Error('no chromium on PATH');
}

export async function launchBrowser() {
    return chromium.launch({
        executablePath: findChromium(),
        headless: true,
        args: [
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
        ],
    });
}

// Runs `main` and exits with the code it gives; an exception exits 1.
export function runMain(main) {
    main().then(
        (code) => process.exit(code),
        (error) => {
            console.error(String(error && error.stack ? error.stack : error));
            process.exit(1);
        },
    );
}
