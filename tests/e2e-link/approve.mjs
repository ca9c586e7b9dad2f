// Opens a device-code page in headless Chromium, as a user's browser would,
// and presses its Approve button.
//
//   node approve.mjs URL
//
// Prints the page's result text and exits 0 when the service confirmed the
// approval, 1 otherwise. Uses the chromium found on PATH (Debian's package),
// never a downloaded browser.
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

async function main() {
    const url = process.argv[2];
    if (!url) {
        console.error('usage: node approve.mjs URL');
        return 2;
    }
    const browser = await chromium.launch({
        executablePath: findChromium(),
        headless: true,
        args: [
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
        ],
    });
    try {
        const page = await browser.newPage();
        await page.goto(url);
        // The page comes with the code filled in; the user only presses Approve.
        const code = await page.inputValue('#user_code');
        await page.click('#approve');
        // Only the reply page has a #result, so this waits for the form to be answered.
        const result = (await page.locator('#result').textContent()) ?? '';
        console.log(JSON.stringify({ code, result: result.trim() }));
        return result.includes('Done') ? 0 : 1;
    } finally {
        await browser.close();
    }
}

main().then(
    (code) => process.exit(code),
    (error) => {
        console.error(String(error && error.stack ? error.stack : error));
        process.exit(1);
    },
);
