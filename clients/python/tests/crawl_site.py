"""Crawls the origin site through the pool with Scrapy, in a process of its own (a reactor starts
once per process). Usage: crawl_site.py ORIGIN_URL OUTPUT_JSON SETTINGS_JSON [START_PAGES]; starts
from pages 0 .. START_PAGES-1 (1 by default) and writes every page's path, the proxy the
middleware named for it, the proxy the origin saw, and the crawl's stats."""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import scrapy  # noqa: E402
from scrapy.crawler import CrawlerProcess  # noqa: E402


class SiteSpider(scrapy.Spider):
    name = "site"

    def __init__(self, origin, start_pages=1, **kwargs):
        super().__init__(**kwargs)
        self.start_urls = [f"{origin}/page/{n}" for n in range(start_pages)]
        self.pages = []

    def parse(self, response):
        self.pages.append({
            "path": response.url.split("/", 3)[3],
            "named": response.meta.get("proxydealer_proxy"),
            "came_via": response.headers.get("X-Came-Via", b"").decode(),
            "failed": response.meta.get("proxydealer_failed_proxies", []),
        })
        yield from response.follow_all(css="a")


def main():
    origin, output, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    start_pages = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    process = CrawlerProcess({
        "DOWNLOADER_MIDDLEWARES": {"proxydealer.scrapy.ProxyDealerMiddleware": 610},
        "TELNETCONSOLE_ENABLED": False,
        "ROBOTSTXT_OBEY": False,
        "REQUEST_FINGERPRINTER_IMPLEMENTATION": "2.7",
        "DOWNLOAD_TIMEOUT": 5,
        "LOG_LEVEL": "INFO",
        **settings,
    })
    crawler = process.create_crawler(SiteSpider)
    process.crawl(crawler, origin=origin, start_pages=start_pages)
    process.start()
    result = {"pages": crawler.spider.pages, "stats": crawler.stats.get_stats()}
    pathlib.Path(output).write_text(json.dumps(result, default=str))


if __name__ == "__main__":
    main()
