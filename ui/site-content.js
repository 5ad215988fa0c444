// The site's content on the page: the server card and the title bar's server pill, the news row
// and the news view, the article dialog and the start-up notice. Site texts go in as plain text.
(function () {
  "use strict";
  const SERVERS_SHOWN = 5;
  const NEWS_READ = 100;
  const PARAGRAPHS = 40;
  const HOME_CARDS = 3;
  const NOTICE_KINDS = ["urgent", "promotion", "event"];
  const NOTICE_STORE = "tarnell.launcher.startupNotice";
  const DEFAULT_PICTURE = "assets/news-city.jpg";

  window.QvSiteContent = function (ctx) {
    const { page, t, $, text, list, isObject } = ctx;
    const local = {
      server: 0,
      filter: "all",
      open: null,  // { id, kind }
      resolved: false,
      pending: null,  // { newsId, kind, frequency, revision }
      signatures: { server: "", news: "", article: "" },
    };

    const payload = () => (page.content && isObject(page.content.payload) ? page.content.payload : null);
    const siteSettings = () => {
      const p = payload();
      return p && isObject(p.settings) ? p.settings : {};
    };

    function servers() {
      const own = list(siteSettings().servers).slice(0, SERVERS_SHOWN).map((s) => (isObject(s) ? s : {}));
      return own.length ? own : [{ name: "Tarnell" }];
    }

    function openingLabel(server) {
      const labels = isObject(server.openingLabels) ? server.openingLabels : {};
      return text(labels[ctx.language()]) || text(labels.en);
    }

    const displayName = (server) => (text(server.name) || "Tarnell") + (text(server.rates) ? " " + text(server.rates) : "");

    // ---------- server card ----------

    function renderServer() {
      const all = servers();
      if (local.server >= all.length) local.server = 0;
      const status = isObject(page.serverStatus) ? page.serverStatus : {};
      const known = ["online", "offline", "maintenance"].includes(status.state);
      // "unknown" is what the host sends when the status could not be fetched: no server state,
      // so neither an opening nor a state is claimed. Any other text (or no status document at
      // all) is a server that has not opened yet.
      const state = known ? status.state : status.state === "unknown" ? "unknown" : "preparing";
      const count = typeof status.online === "number" && Number.isFinite(status.online) ? status.online : null;
      const signature = JSON.stringify([ctx.language(), all, local.server, state, count]);
      if (signature === local.signatures.server) return;
      local.signatures.server = signature;
      const server = all[local.server];
      const name = displayName(server);
      const rates = text(server.rates);
      const opening = openingLabel(server);
      const online = state === "online" && count !== null;
      $("pill-name").textContent = name;
      $("server-name").textContent = name;
      $("server-name").title = name;
      $("pill-name").title = name;
      $("server-rates").textContent = rates ? t("server.rates", { rates: rates }) : "";
      $("hero-eyebrow").textContent = "Lineage 2 Tarnell" + (rates ? ctx.DOT + rates : "");
      $("server-online-row").hidden = !online;
      $("server-online").textContent = online ? t("server.players", { count: ctx.number(count, 0) }) : "";
      $("server-opening").textContent = opening || t("server.tba");
      const badge = $("server-state");
      const badges = {
        online: "server.stateOnline",
        offline: "server.stateOffline",
        maintenance: "server.stateMaintenance",
        unknown: "server.stateUnknown",
      };
      badge.textContent = t(badges[state] || "server.preparing");
      badge.setAttribute("data-state", state);
      const pill = $("server-pill");
      pill.setAttribute("data-state", state);
      let pillStatus = opening;
      if (state === "online") pillStatus = count !== null ? t("server.players", { count: String(count) }) : t("server.stateOnline");
      $("pill-status").textContent = pillStatus;
      const heroes = { online: "hero.online", offline: "hero.offline", maintenance: "hero.maintenance", unknown: "hero.unknown" };
      $("hero-text").textContent = heroes[state] ? t(heroes[state]) : opening ? t("hero.soon", { opening: opening }) : t("hero.tba");
      const row = $("server-switch");
      row.hidden = all.length < 2;
      row.replaceChildren(
        ...(all.length < 2 ? [] : all).map((s, i) => {
          const button = document.createElement("button");
          button.type = "button";
          button.className = "tab";
          button.setAttribute("data-server", String(i));
          button.setAttribute("aria-pressed", i === local.server ? "true" : "false");
          button.textContent = displayName(s);
          return button;
        })
      );
      ctx.serverChanged();
    }

    function selectServer(index) {
      local.server = index;
      renderServer();
    }

    // ---------- articles ----------

    function picture(address) {
      const site = page.content ? text(page.content.siteUrl) : "";
      if (!text(address) || !site) return "";
      try {
        const base = new URL(site);
        const url = new URL(address, base);
        return url.protocol === "https:" && url.origin === base.origin ? url.href : "";
      } catch (_) {
        return "";
      }
    }

    function articles() {
      const p = payload();
      if (!p) return [];
      const locales = isObject(p.locales) ? p.locales : {};
      const table = (code) => (isObject(locales[code]) && isObject(locales[code].messages) ? locales[code].messages : {});
      const own = table(ctx.language());
      const english = table("en");
      const s = siteSettings();
      const rateList = list(s.servers).map((server) => (isObject(server) ? text(server.rates) : "")).filter(Boolean);
      const values = { rates: rateList.length ? rateList.join(" / ") : text(s.rates) || null, year: s.year !== undefined && s.year !== null ? String(s.year) : null };
      const fill = (value) =>
        value.replace(/\{(rates|year)\}/g, (whole, name) => (values[name] !== null && values[name] !== "" ? values[name] : whole));
      const lookup = (key) => {
        const value = Object.prototype.hasOwnProperty.call(own, key) && typeof own[key] === "string" && own[key] !== "" ? own[key] : english[key];
        return typeof value === "string" ? fill(value) : "";
      };
      const news = list(p.news);
      const items = news.slice(0, NEWS_READ);
      const noticeId = isObject(p.launcherNotice) ? p.launcherNotice.newsId : undefined;
      const noticeAt = news.findIndex((item) => isObject(item) && item.id === noticeId && typeof noticeId === "string");
      if (noticeAt >= NEWS_READ) items.push(news[noticeAt]);
      const out = [];
      for (const item of items) {
        if (!isObject(item) || typeof item.id !== "string") continue;
        const key = "news." + item.id + ".";
        const title = lookup(key + "title");
        if (!title) continue;
        const byLocale = isObject(item.bodyCountByLocale) ? item.bodyCountByLocale[ctx.language()] : undefined;
        let count = Number(byLocale !== undefined ? byLocale : item.bodyCount);
        if (!Number.isFinite(count)) count = 0;
        count = Math.min(PARAGRAPHS, Math.max(0, Math.floor(count)));
        const body = [];
        for (let i = 1; i <= count; i += 1) {
          const paragraph = lookup(key + "body" + i);
          if (paragraph) body.push(paragraph);
        }
        out.push({
          id: item.id,
          category: item.category === "update" ? "update" : "announce",
          picture: picture(item.image),
          title: title,
          date: lookup(key + "date"),
          excerpt: lookup(key + "excerpt"),
          body: body,
        });
      }
      return out;
    }

    function cover(img, address) {
      img.setAttribute("data-picture", address);
      img.loading = "lazy";
      img.referrerPolicy = "no-referrer";
      img.alt = "";
      img.addEventListener("error", () => {
        if (!img.src.endsWith(DEFAULT_PICTURE)) img.src = DEFAULT_PICTURE;
      });
      img.src = address || DEFAULT_PICTURE;
    }

    function card(article) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "news-card news-card--item";
      button.setAttribute("data-article", article.id);
      const img = document.createElement("img");
      img.className = "news-card__cover news-card__picture";
      cover(img, article.picture);
      const body = document.createElement("span");
      body.className = "news-card__body";
      const meta = document.createElement("span");
      meta.className = "news-card__meta";
      meta.textContent = t("news." + article.category) + (article.date ? ctx.DOT + article.date : "");
      const title = document.createElement("span");
      title.className = "news-card__title";
      title.textContent = article.title;
      body.append(meta, title);
      if (article.excerpt) {
        const excerpt = document.createElement("span");
        excerpt.className = "news-card__excerpt";
        excerpt.textContent = article.excerpt;
        body.appendChild(excerpt);
      }
      button.append(img, body);
      return button;
    }

    function emptyText() {
      if (page.content) return t("news.empty");
      return t(page.feedUnavailable ? "news.unavailable" : "news.waiting");
    }

    function renderNews() {
      const all = articles();
      const shown = local.filter === "all" ? all : all.filter((a) => a.category === local.filter);
      document.querySelectorAll("[data-filter]").forEach((tab) => {
        const current = tab.getAttribute("data-filter") === local.filter;
        tab.classList.toggle("is-active", current);
        tab.setAttribute("aria-selected", current ? "true" : "false");
      });
      const feed = $("feed-state");
      feed.textContent = page.content && page.feedUnavailable ? t("news.unavailable") + " " + t("news.cached") : "";
      feed.hidden = feed.textContent === "";
      const signature = JSON.stringify([ctx.language(), local.filter, all, Boolean(page.content), page.feedUnavailable]);
      if (signature !== local.signatures.news) {
        local.signatures.news = signature;
        // Until the feed answers, the home row keeps its skeleton cards in place of the empty text.
        const home = $("home-news");
        const answered = Boolean(page.content) || page.feedUnavailable;
        const first = all.slice(0, HOME_CARDS).map(card);
        if (answered) {
          home.querySelectorAll(".news-card--placeholder, .news-card--item").forEach((node) => node.remove());
          home.append(...first);
        }
        $("news-list").replaceChildren(...shown.map(card));
        $("home-news-empty").textContent = emptyText();
        $("home-news-empty").hidden = !answered || first.length > 0;
        $("news-empty").textContent = emptyText();
        $("news-empty").hidden = shown.length > 0;
      }
      if (local.open) openArticle(local.open.id, local.open.kind, true);
    }

    function setFilter(filter) {
      if (!["all", "announce", "update"].includes(filter)) return;
      local.filter = filter;
      renderNews();
    }

    // ---------- article dialog ----------

    function openArticle(id, kind, refreshing) {
      const dialog = $("article");
      const article = articles().find((a) => a.id === id);
      if (!article) {
        if (dialog.open) dialog.close();
        return;
      }
      local.open = { id: id, kind: refreshing && local.open ? local.open.kind : kind || null };
      const signature = JSON.stringify([ctx.language(), local.open.kind, article]);
      if (signature !== local.signatures.article) {
        local.signatures.article = signature;
        const img = $("article-cover");
        img.referrerPolicy = "no-referrer";
        img.src = article.picture || DEFAULT_PICTURE;
        const label = local.open.kind ? t("startup." + local.open.kind) : t("news." + article.category);
        $("article-meta").textContent = label + (article.date ? ctx.DOT + article.date : "");
        $("article-title").textContent = article.title;
        const paragraphs = article.body.length ? article.body : article.excerpt ? [article.excerpt] : [];
        $("article-text").replaceChildren(
          ...paragraphs.map((line) => {
            const p = document.createElement("p");
            p.textContent = line;
            return p;
          })
        );
      }
      if (!refreshing && !dialog.open) dialog.showModal();
    }

    function articleClosed() {
      local.open = null;
      local.signatures.article = "";
    }

    // ---------- start-up notice ----------

    function storedRevision() {
      try {
        return { ok: true, value: window.localStorage.getItem(NOTICE_STORE) };
      } catch (_) {
        return { ok: false, value: null };
      }
    }

    function resolveNotice() {
      if (local.resolved) return;
      local.resolved = true;
      const p = payload();
      const n = p && isObject(p.launcherNotice) ? p.launcherNotice : null;
      if (!n || page.startupNoticeGivenUp) return;
      if (!NOTICE_KINDS.includes(n.kind) || !["launch", "once"].includes(n.frequency)) return;
      if (typeof n.revision !== "string" || n.revision.length < 1 || n.revision.length > 120) return;
      if (!articles().some((a) => a.id === n.newsId)) return;
      if (n.frequency === "once") {
        const stored = storedRevision();
        if (stored.ok && stored.value === n.revision) return;
      }
      local.pending = { newsId: n.newsId, kind: n.kind, frequency: n.frequency, revision: n.revision };
    }

    function tryNotice() {
      if (page.startupNoticeGivenUp) local.pending = null;
      const notice = local.pending;
      if (!notice || !page.hostStateReceived) return;
      const p = payload();
      const current = p && isObject(p.launcherNotice) ? p.launcherNotice : {};
      if (current.revision !== notice.revision || !articles().some((a) => a.id === notice.newsId)) {
        local.pending = null;
        return;
      }
      const dialog = $("article");
      if (dialog.open && local.open && local.open.id === notice.newsId) {
        local.pending = null;
        return;
      }
      const s = page.state;
      if (s.busy === true || s.running === true || s.firstRun === true) return;
      if (ctx.openDialogs().length || ctx.popoverShown()) return;
      local.pending = null;
      openArticle(notice.newsId, notice.kind, false);
      if (notice.frequency === "once") {
        try {
          window.localStorage.setItem(NOTICE_STORE, notice.revision);
        } catch (_) {
          // A notice that cannot be remembered shows again next time.
        }
      }
    }

    function onContent() {
      renderServer();
      renderNews();
      resolveNotice();
      tryNotice();
    }

    function onUnavailable() {
      local.pending = null;
      renderNews();
    }

    // A press and a release both on the backdrop close the article.
    const dialog = $("article");
    let pressOutside = false;
    const outside = (event) => {
      const box = dialog.getBoundingClientRect();
      return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
    };
    dialog.addEventListener("pointerdown", (event) => (pressOutside = event.button === 0 && outside(event)));
    dialog.addEventListener("pointerup", (event) => {
      if (pressOutside && event.button === 0 && outside(event)) dialog.close();
      pressOutside = false;
    });
    dialog.addEventListener("close", articleClosed);

    document.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target : null;
      if (!target) return;
      const server = target.closest("[data-server]");
      if (server) selectServer(Number(server.getAttribute("data-server")) || 0);
      const filter = target.closest("[data-filter]");
      if (filter) setFilter(filter.getAttribute("data-filter"));
      const article = target.closest("[data-article]");
      if (article) openArticle(article.getAttribute("data-article"), null, false);
    });

    return {
      onContent: onContent,
      onUnavailable: onUnavailable,
      renderServer: renderServer,
      render() {
        renderServer();
        renderNews();
      },
      tryNotice: tryNotice,
      serverCount: () => servers().length,
      selectedServer: () => local.server,
    };
  };
})();
