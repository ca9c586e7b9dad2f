// Opens the service's chat consent page in headless Chromium, as the
// streamer's browser would, and presses its Allow button.
//
//   node consent.mjs URL
//
// Prints the page's result text and exits 0 when the service confirmed the
// consent, 1 otherwise.
import { launchBrowser, runMain } from './browser.mjs';

async function main() {
    const url = process.argv[2];
    if (!url) {
        console.error('usage: node consent.mjs URL');
        return 2;
    }
    const browser = await launchBrowser();
    try {
        const page = await browser.newPage();
        await page.goto(url);
        await page.click('#grant');
        // Only the reply page has a #result, so this waits for the form to be answered.
        const result = ((await page.locator('#result').textContent()) ?? '').trim();
        console.log(JSON.stringify({ result }));
        return result.includes('may now read your chat') ? 0 : 1;
    } finally {
        await browser.close();
    }
}

runMain(main);
