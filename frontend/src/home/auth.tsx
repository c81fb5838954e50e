// The signed-in state of the home window. One browser sign-in runs at a time: a second `login`
// while one runs gets the running one (the native flow cannot be cancelled from here).

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { backendApi, type AuthUser } from "../shared";
import { resetUserTimeZone, resetWebUser } from "./account";
import { flushDeletions } from "./pendingDeletions";
import { bindRecentSearchesToUser, userIdentity } from "./meetings/recentSearches";

export type { AuthUser };

export type AuthStatus = "loading" | "authed" | "anon";

export interface AuthValue {
  status: AuthStatus;
  user: AuthUser | null;
  /// The browser sign-in. `fresh`: end the flow still waiting (if any) and open the browser again.
  login: (fresh?: boolean) => Promise<AuthUser>;
  logout: () => Promise<void>;
}

const AuthContext = createContext<AuthValue>({
  status: "loading",
  user: null,
  login: () => new Promise<AuthUser>(() => {}),
  logout: async () => {},
});

export const useAuth = () => useContext(AuthContext);

let loginFlight: Promise<AuthUser> | null = null;

export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<{ status: AuthStatus; user: AuthUser | null }>({ status: "loading", user: null });
  const alive = useRef(true);
  const signedIn = useCallback((user: AuthUser) => {
    bindRecentSearchesToUser(userIdentity(user));
    if (alive.current) setState({ status: "authed", user });
  }, []);

  useEffect(() => {
    alive.current = true;
    backendApi.authSession().then(
      (user) => {
        if (!alive.current) return;
        if (user) signedIn(user);
        else setState({ status: "anon", user: null });
      },
      (e) => {
        console.error("[auth] session bootstrap error:", e);
        if (alive.current) setState({ status: "anon", user: null });
      },
    );
    return () => {
      alive.current = false;
    };
  }, [signedIn]);

  const login = useCallback((fresh = false): Promise<AuthUser> => {
    if (!loginFlight || fresh) {
      const flight: Promise<AuthUser> = backendApi
        .login()
        .then(
          (user) => {
            signedIn(user);
            return user;
          },
          (e) => {
            console.error("[auth] login error:", e);
            throw e;
          },
        )
        .finally(() => {
          if (loginFlight === flight) loginFlight = null;
        });
      loginFlight = flight;
    }
    return loginFlight;
  }, [signedIn]);

  const logout = useCallback(async () => {
    // Deletions the user did not undo still go out while the sign-in is valid.
    await flushDeletions();
    try {
      await backendApi.logout();
    } catch (e) {
      console.error("[auth] logout error:", e);
    }
    bindRecentSearchesToUser(null);
    resetWebUser();
    resetUserTimeZone();
    if (alive.current) setState({ status: "anon", user: null });
  }, []);

  const value = useMemo(() => ({ ...state, login, logout }), [state, login, logout]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
