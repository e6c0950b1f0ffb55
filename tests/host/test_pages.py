"""Project pages: the JSON and the HTML form of one page read into the same files; untrusted bytes
end in CorruptProjectPage or a page, nothing else."""

from __future__ import annotations

import json
from typing import Any, Dict, List

import pytest
from hypothesis import given, settings, strategies as st

from conftest import render_html_page
from vantrel_master.business_layer.packages.errors import CorruptProjectPage
from vantrel_master.business_layer.packages.pages import HTML_TYPE, JSON_TYPE, parse_page

PAGE_URL = "https://index.test/simple/proj/"

_versions = st.from_regex(r"[0-9]{1,3}(\.[0-9]{1,3}){0,2}((a|b|rc)[0-9]|\.post[0-9]|\.dev[0-9])?", fullmatch=True)
_digests = st.from_regex(r"[0-9a-f]{64}", fullmatch=True)


@st.composite
def _file(draw: Any) -> Dict[str, Any]:
    version = draw(_versions)
    # Eggs and installers are listed on real indexes too; neither form yields them.
    kind = draw(st.sampled_from(["py3-none-any.whl", "cp312-cp312-manylinux_2_17_x86_64.whl", "tar.gz", "zip",
                                 "py2.7.egg", "win32.exe"]))
    filename = f"proj-{version}-{kind}" if kind.endswith((".whl", ".egg", ".exe")) else f"proj-{version}.{kind}"
    where = draw(st.sampled_from(["beside", "files", "absolute"]))
    url = {"beside": filename, "files": f"../../files/{filename}", "absolute": f"https://files.test/p/{filename}"}[where]
    entry: Dict[str, Any] = {
        "filename": filename,
        "url": url,
        "hashes": {"sha256": draw(_digests)},
        "requires-python": draw(st.sampled_from([None, ">=3.8", ">=3.9,<4", "!=3.0.*"])),
        "yanked": draw(st.sampled_from([False, True, "broken build"])),
    }
    metadata = draw(st.sampled_from([None, True, "hash"]))
    if metadata == "hash":
        entry["core-metadata"] = {"sha256": draw(_digests)}
    elif metadata:
        entry["core-metadata"] = True
    return entry


@settings(max_examples=60, deadline=None)
@given(files=st.lists(_file(), max_size=8), api=st.sampled_from(["1.0", "1.1"]))
def test_the_json_and_the_html_form_give_the_same_files(files: List[Dict[str, Any]], api: str) -> None:
    page = {"meta": {"api-version": api}, "name": "proj", "files": files}
    from_json = parse_page(json.dumps(page).encode(), JSON_TYPE, project="proj", page_url=PAGE_URL, location="x")
    from_html = parse_page(render_html_page(page), HTML_TYPE, project="proj", page_url=PAGE_URL, location="x")
    assert from_json.files == from_html.files
    assert not any(f.filename.endswith((".egg", ".exe")) for f in from_json.files)
    assert list(from_json.versions) == list(dict.fromkeys(f.version for f in from_json.files))
    for file in from_json.files:
        assert file.url.startswith(("https://index.test/", "https://files.test/")) and "#" not in file.url


@settings(max_examples=150, deadline=None)
@given(raw=st.one_of(st.binary(max_size=300), st.text(max_size=300).map(str.encode)),
       kind=st.sampled_from([JSON_TYPE, HTML_TYPE, "text/html", "application/json", ""]))
def test_any_bytes_give_a_page_or_a_clear_error(raw: bytes, kind: str) -> None:
    try:
        parse_page(raw, kind, project="proj", page_url=PAGE_URL, location="x")
    except CorruptProjectPage:
        pass


def test_credentials_and_fragments_never_reach_a_file_url() -> None:
    page = {"files": [{"filename": "proj-1.0.tar.gz", "url": "https://user:secret@files.test/proj-1.0.tar.gz#sha256=00"}]}
    parsed = parse_page(json.dumps(page).encode(), JSON_TYPE, project="proj", page_url=PAGE_URL, location="x")
    assert parsed.files[0].url == "https://files.test/proj-1.0.tar.gz"


def test_a_file_url_that_cannot_be_split_is_a_corrupt_page() -> None:
    url = "https://user:secret@[files.test/proj-1.0.tar.gz"
    page = {"name": "proj", "files": [{"filename": "proj-1.0.tar.gz", "url": url}]}
    for raw, kind in ((json.dumps(page).encode(), JSON_TYPE), (render_html_page(page), HTML_TYPE)):
        with pytest.raises(CorruptProjectPage, match="is not a URL") as info:
            parse_page(raw, kind, project="proj", page_url=PAGE_URL, location="x")
        assert "secret" not in str(info.value)
